package main

/*
#include <stdint.h>
*/
import "C"

import (
	"context"
	"errors"
	"fmt"
	"net"
	"net/netip"
	"os"
)

// A localListener accepts TCP connections on an address of this machine for
// a forward to a device of the overlay network. Each connection waits under
// a handle of its own until C++ has it carried to its device (dialInto) or
// closes it; the node then copies between the two itself, so no byte of a
// carried connection passes through C++. The listener closes with its node.
type localListener struct {
	n    *node
	ln   net.Listener
	stop func() bool
}

var (
	locals  handles[*localListener]
	pending handles[net.Conn] // tracked by their node
)

// tvo_node_listen_local listens on host:port of this machine ("127.0.0.2",
// 13389) for connections to be carried by the node.
//
//export tvo_node_listen_local
func tvo_node_listen_local(id C.int64_t, host *C.char, port C.int, errOut **C.char) C.int64_t {
	n, err := lookup(id)
	if err != nil {
		setErr(errOut, err)
		return 0
	}
	h := C.GoString(host)
	ip, err := netip.ParseAddr(h)
	if err != nil {
		setErr(errOut, fmt.Errorf("not an IP address: %q", h))
		return 0
	}
	if port < 0 || port > 65535 {
		setErr(errOut, fmt.Errorf("no such port: %d", int(port)))
		return 0
	}
	l, err := n.listenLocal(netip.AddrPortFrom(ip, uint16(port)))
	if err != nil {
		setErr(errOut, err)
		return 0
	}
	return C.int64_t(locals.add(l))
}

func (n *node) listenLocal(addr netip.AddrPort) (*localListener, error) {
	if n.ctx.Err() != nil {
		return nil, errNoNode
	}
	ln, err := net.Listen("tcp", addr.String())
	if err != nil {
		return nil, systemCause(err)
	}
	return &localListener{n: n, ln: ln, stop: context.AfterFunc(n.ctx, func() { ln.Close() })}, nil
}

var errEnding = errors.New("the node is ending its connections")

// accept waits for the next connection, which the node tracks from then on
// (and which has TCP keepalive as Go sets it by default). It fails with
// net.ErrClosed once the listener or its node is closed, and with errEnding
// for a connection that came while the node was ending its connections
// before logging out.
func (l *localListener) accept() (net.Conn, error) {
	c, err := l.ln.Accept()
	if err != nil {
		return nil, err
	}
	tc, err := l.n.track(c)
	if err != nil {
		if l.n.ctx.Err() != nil {
			return nil, net.ErrClosed // closed with its node
		}
		return nil, errEnding
	}
	return tc, nil
}

// tvo_local_accept waits for the next connection and returns its handle.
// It returns -2 with *errOut set when accepting failed and may go through
// later (out of descriptors, say), and -1 once the listener or its node is
// closed.
//
//export tvo_local_accept
func tvo_local_accept(id C.int64_t, errOut **C.char) C.int64_t {
	l, ok := locals.get(int64(id))
	if !ok {
		setErr(errOut, net.ErrClosed)
		return -1
	}
	c, err := l.accept()
	if errors.Is(err, net.ErrClosed) {
		setErr(errOut, err)
		return -1
	}
	if err != nil {
		setErr(errOut, systemCause(err))
		return -2
	}
	return C.int64_t(pending.add(c))
}

//export tvo_local_close
func tvo_local_close(id C.int64_t) {
	if l, ok := locals.take(int64(id)); ok {
		l.stop()
		l.ln.Close()
	}
}

// tvo_pending_close closes a connection that was not carried.
//
//export tvo_pending_close
func tvo_pending_close(conn C.int64_t) {
	if c, ok := pending.take(int64(conn)); ok {
		c.Close()
	}
}

// tvo_node_dial_into connects to a TCP port of a device of the overlay
// network, as tvo_node_dial does, and then carries the waiting connection
// conn to it; it returns 0, or -1 with *errOut set. A connection that was
// not carried stays with the caller, who closes it.
//
//export tvo_node_dial_into
func tvo_node_dial_into(id C.int64_t, host *C.char, port C.int, callID, conn C.int64_t, errOut **C.char) C.int {
	n, err := lookup(id)
	if err != nil {
		setErr(errOut, err)
		return -1
	}
	if _, ok := pending.get(int64(conn)); !ok {
		setErr(errOut, net.ErrClosed)
		return -1
	}
	oc, err := n.dialCall(callID, C.GoString(host), uint16(port))
	if err != nil {
		setErr(errOut, err)
		return -1
	}
	c, ok := pending.take(int64(conn))
	if !ok { // closed by the caller meanwhile
		oc.Close()
		setErr(errOut, net.ErrClosed)
		return -1
	}
	if err := n.splice(c, oc); err != nil {
		setErr(errOut, err)
		return -1
	}
	return 0
}

// systemCause keeps the system's own words of a failed listen or accept:
// "address already in use" rather than "listen tcp 127.0.0.2:13389: bind:
// address already in use".
func systemCause(err error) error {
	var op *net.OpError
	if errors.As(err, &op) {
		err = op.Err
	}
	var se *os.SyscallError
	if errors.As(err, &se) {
		err = se.Err
	}
	return err
}
