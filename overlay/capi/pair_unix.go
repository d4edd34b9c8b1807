//go:build !windows

package main

import (
	"fmt"
	"net"
	"os"
	"syscall"
)

// socketPair makes a connected pair of Unix stream sockets: the first is the
// descriptor handed to C++, the second the Go end.
func socketPair() (int64, net.Conn, error) {
	fds, err := syscall.Socketpair(syscall.AF_UNIX, syscall.SOCK_STREAM|syscall.SOCK_CLOEXEC, 0)
	if err != nil {
		return -1, nil, fmt.Errorf("making a socket pair: %w", err)
	}
	f := os.NewFile(uintptr(fds[1]), "overlay-conn")
	c, err := net.FileConn(f) // duplicates the descriptor
	f.Close()
	if err != nil {
		syscall.Close(fds[0])
		return -1, nil, fmt.Errorf("making a socket pair: %w", err)
	}
	return int64(fds[0]), c, nil
}

func closeHandle(h int64) { syscall.Close(int(h)) }
