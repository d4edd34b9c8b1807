//go:build windows

package main

import (
	"fmt"
	"net"
	"time"

	"golang.org/x/sys/windows"
)

// socketPair makes a connected pair of loopback TCP sockets: the first is the
// SOCKET handed to C++ (made outside Go's poller, so C++ can tie it to its
// own completion port), the second the Go end. Only the socket this side
// connected is accepted; anyone else who reaches the short-lived listener is
// turned away.
func socketPair() (int64, net.Conn, error) {
	ln, err := net.ListenTCP("tcp4", &net.TCPAddr{IP: net.IPv4(127, 0, 0, 1)})
	if err != nil {
		return -1, nil, fmt.Errorf("making a socket pair: %w", err)
	}
	defer ln.Close()
	port := ln.Addr().(*net.TCPAddr).Port

	s, err := windows.WSASocket(windows.AF_INET, windows.SOCK_STREAM, windows.IPPROTO_TCP, nil, 0,
		windows.WSA_FLAG_OVERLAPPED|windows.WSA_FLAG_NO_HANDLE_INHERIT)
	if err != nil {
		return -1, nil, fmt.Errorf("making a socket pair: %w", err)
	}
	fail := func(err error) (int64, net.Conn, error) {
		windows.Closesocket(s)
		return -1, nil, fmt.Errorf("making a socket pair: %w", err)
	}
	if err := windows.Connect(s, &windows.SockaddrInet4{Port: port, Addr: [4]byte{127, 0, 0, 1}}); err != nil {
		return fail(err)
	}
	sa, err := windows.Getsockname(s)
	if err != nil {
		return fail(err)
	}
	mine, ok := sa.(*windows.SockaddrInet4)
	if !ok {
		return fail(fmt.Errorf("unexpected local address %T", sa))
	}
	ln.SetDeadline(time.Now().Add(5 * time.Second))
	for {
		c, err := ln.AcceptTCP()
		if err != nil {
			return fail(err)
		}
		if c.RemoteAddr().(*net.TCPAddr).Port == mine.Port {
			c.SetNoDelay(true)
			return int64(s), c, nil
		}
		c.Close()
	}
}

func closeHandle(h int64) { windows.Closesocket(windows.Handle(h)) }
