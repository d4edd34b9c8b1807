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
	"sync/atomic"
	"time"
)

// A forwardListener serves one TCP port of the node for a TCP address of
// this machine (its target). A new overlay connection is answered only after
// the target has accepted a connection of its own: when the target refuses
// or does not answer, the device that dialled gets a reset at once, and no
// overlay connection is accepted only to be closed again. Once answered, the
// node carries the two connections itself; only the connections turned away
// reach the caller, through refused().
type forwardListener struct {
	n       *node
	port    uint16
	target  string
	timeout time.Duration

	ctx        context.Context // ends when the listener or its node closes
	cancel     context.CancelFunc
	unregister func()

	refusals chan error // connections turned away, for the log
}

var errNoAnswer = errors.New("no answer")

// heldTarget is a target connection made for an overlay connection whose
// handshake is still to come; the stack may drop that connection without
// ever handing it over, so a target not taken in time is closed.
type heldTarget struct {
	conn  net.Conn
	taken atomic.Bool
}

func (t *heldTarget) take() bool { return t.taken.CompareAndSwap(false, true) }

// The most time a handshake takes once the stack has been told to answer.
const handshakeLimit = 30 * time.Second

// The most failures kept for Accept to report; more are dropped.
const refusalBacklog = 64

func (n *node) listenForward(port uint16, target string, timeout time.Duration) (*forwardListener, error) {
	if n.ctx.Err() != nil {
		return nil, errNoNode
	}
	if err := n.srv.Start(); err != nil {
		return nil, err
	}
	ctx, cancel := context.WithCancel(n.ctx)
	l := &forwardListener{
		n: n, port: port, target: target, timeout: timeout,
		ctx: ctx, cancel: cancel,
		refusals: make(chan error, refusalBacklog),
	}
	l.unregister = n.srv.RegisterFallbackTCPHandler(l.flow)
	return l, nil
}

// flow decides about a new connection before its handshake. The node calls
// it with its own lock held, so the target's answer is awaited for at most
// the listener's time-out; a target on this machine answers at once unless
// it is overwhelmed.
func (l *forwardListener) flow(src, dst netip.AddrPort) (handler func(net.Conn), intercept bool) {
	if dst.Port() != l.port || !l.n.ownAddr(dst.Addr()) || l.ctx.Err() != nil {
		return nil, false
	}
	// The connection has TCP keepalive as Go sets it by default.
	d := net.Dialer{Timeout: l.timeout}
	c, err := d.DialContext(l.ctx, "tcp", l.target)
	if err != nil {
		l.refuse(unwrapDial(err))
		return nil, true // reset
	}
	tc, err := l.n.track(c)
	if err != nil {
		return nil, true // the node is closing, and closed the target connection
	}
	t := &heldTarget{conn: tc}
	time.AfterFunc(handshakeLimit, func() {
		if t.take() {
			tc.Close()
		}
	})
	return func(c net.Conn) { l.handOver(c, t) }, true
}

// refuse keeps why a connection was turned away for refused(); when nobody
// has asked for a while, the oldest causes are kept and the newest dropped.
func (l *forwardListener) refuse(err error) {
	select {
	case l.refusals <- err:
	default:
	}
}

// handOver starts carrying a connection whose handshake is done together
// with the target connection made for it.
func (l *forwardListener) handOver(c net.Conn, t *heldTarget) {
	if !t.take() {
		if tc, err := l.n.track(c); err == nil {
			tc.Close()
		}
		return
	}
	// Fails only when the node closed meanwhile, which closed both.
	l.n.splice(c, t.conn)
}

// refused waits for the next connection that was turned away and tells why.
func (l *forwardListener) refused() (error, error) {
	select {
	case r := <-l.refusals:
		return r, nil
	case <-l.ctx.Done():
		return nil, net.ErrClosed
	}
}

func (l *forwardListener) close() {
	l.cancel()
	l.unregister()
}

// ownAddr tells whether ip is one of the node's own overlay addresses.
func (n *node) ownAddr(ip netip.Addr) bool {
	v4, v6 := n.srv.TailscaleIPs()
	return ip.IsValid() && (ip == v4 || ip == v6)
}

// unwrapDial keeps the cause of a failed dial: "connection refused" rather
// than "dial tcp 127.0.0.1:3389: connect: connection refused".
func unwrapDial(err error) error {
	if ne, ok := err.(net.Error); ok && ne.Timeout() {
		return errNoAnswer
	}
	err = systemCause(err)
	// The node's network stack words a refusal its own way.
	if err != nil && err.Error() == "connection was refused" {
		err = errRefused
	}
	return err
}

var errRefused = errors.New("connection refused")

// tvo_node_listen serves an overlay TCP port for a target on this machine
// ("127.0.0.1:3389"); see forwardListener.
//
//export tvo_node_listen
func tvo_node_listen(id C.int64_t, port C.int, target *C.char, timeoutMs C.int64_t, errOut **C.char) C.int64_t {
	n, err := lookup(id)
	if err != nil {
		setErr(errOut, err)
		return 0
	}
	if port < 1 || port > 65535 {
		setErr(errOut, fmt.Errorf("no such port: %d", int(port)))
		return 0
	}
	t := C.GoString(target)
	if _, err := netip.ParseAddrPort(t); err != nil {
		setErr(errOut, fmt.Errorf("not an address and port: %q", t))
		return 0
	}
	l, err := n.listenForward(uint16(port), t, time.Duration(timeoutMs)*time.Millisecond)
	if err != nil {
		setErr(errOut, err)
		return 0
	}
	return C.int64_t(listeners.add(l))
}

// tvo_listener_refused waits for the next connection that the listener
// turned away and sets *why to the cause; the connections it answers are
// carried by the node and never reach C. It returns -1 with *why set once
// the listener or its node is closed.
//
//export tvo_listener_refused
func tvo_listener_refused(id C.int64_t, why **C.char) C.int {
	l, ok := listeners.get(int64(id))
	if !ok {
		setErr(why, net.ErrClosed)
		return -1
	}
	r, err := l.refused()
	if err != nil {
		setErr(why, err)
		return -1
	}
	setErr(why, r)
	return 0
}

//export tvo_listener_close
func tvo_listener_close(id C.int64_t) {
	if l, ok := listeners.take(int64(id)); ok {
		l.close()
	}
}
