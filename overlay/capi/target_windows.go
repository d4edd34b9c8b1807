//go:build windows

package main

import (
	"context"
	"fmt"
	"net/netip"
	"time"

	"golang.org/x/sys/windows"
)

// dialTarget connects to a TCP address of this machine with a socket made
// outside Go's poller, so that C++ can tie it to its own completion port.
// The connect blocks; closing the socket ends it when the time is up.
func dialTarget(ctx context.Context, addr string, timeout time.Duration) (int64, error) {
	ap, err := netip.ParseAddrPort(addr)
	if err != nil {
		return -1, err
	}
	family, sa := windows.AF_INET, windows.Sockaddr(nil)
	if ap.Addr().Is4() {
		sa = &windows.SockaddrInet4{Port: int(ap.Port()), Addr: ap.Addr().As4()}
	} else {
		family = windows.AF_INET6
		sa = &windows.SockaddrInet6{Port: int(ap.Port()), Addr: ap.Addr().As16()}
	}
	s, err := windows.WSASocket(int32(family), windows.SOCK_STREAM, windows.IPPROTO_TCP, nil, 0,
		windows.WSA_FLAG_OVERLAPPED|windows.WSA_FLAG_NO_HANDLE_INHERIT)
	if err != nil {
		return -1, fmt.Errorf("making a socket: %w", err)
	}
	ctx, cancel := context.WithTimeout(ctx, timeout)
	defer cancel()
	stop := context.AfterFunc(ctx, func() { windows.Closesocket(s) })
	err = windows.Connect(s, sa)
	if !stop() {
		// The time was up: the socket is closed, whatever connect said.
		return -1, errNoAnswer
	}
	if err != nil {
		windows.Closesocket(s)
		return -1, unwrapDial(err)
	}
	return int64(s), nil
}
