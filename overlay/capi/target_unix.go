//go:build !windows

package main

import (
	"context"
	"fmt"
	"net"
	"time"

	"golang.org/x/sys/unix"
)

// dialTarget connects to a TCP address of this machine and hands the
// connection over as a descriptor of its own, in blocking mode, for C++.
func dialTarget(ctx context.Context, addr string, timeout time.Duration) (int64, error) {
	d := net.Dialer{Timeout: timeout}
	c, err := d.DialContext(ctx, "tcp", addr)
	if err != nil {
		return -1, unwrapDial(err)
	}
	defer c.Close()
	raw, err := c.(*net.TCPConn).SyscallConn()
	if err != nil {
		return -1, err
	}
	fd := -1
	var dupErr error
	if err := raw.Control(func(s uintptr) { fd, dupErr = unix.FcntlInt(s, unix.F_DUPFD_CLOEXEC, 0) }); err != nil {
		return -1, err
	}
	if dupErr != nil {
		return -1, fmt.Errorf("taking over the connection: %w", dupErr)
	}
	// The copy shares the file status of Go's descriptor, which Go closes now.
	if err := unix.SetNonblock(fd, false); err != nil {
		unix.Close(fd)
		return -1, fmt.Errorf("taking over the connection: %w", err)
	}
	return int64(fd), nil
}
