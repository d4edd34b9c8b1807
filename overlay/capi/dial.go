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
	"time"

	"tailscale.com/net/tsaddr"
)

// retryAfter is how long one attempt of a dial waits for an answer before a
// further attempt starts beside it from a fresh source port. An attempt can
// go unanswered when the device still holds an old connection of the same
// address and port pair; the first answer of any attempt counts.
var retryAfter = 3 * time.Second

var errOffline = errors.New("the device is offline")

//export tvo_node_dial
func tvo_node_dial(id C.int64_t, host *C.char, port C.int, callID C.int64_t, errOut **C.char) C.int64_t {
	n, err := lookup(id)
	if err != nil {
		setErr(errOut, err)
		return -1
	}
	c, err := n.dialCall(callID, C.GoString(host), uint16(port))
	if err != nil {
		setErr(errOut, err)
		return -1
	}
	h, err := n.carry(c)
	if err != nil {
		setErr(errOut, err)
		return -1
	}
	return C.int64_t(h)
}

// dialCall dials under the cancellation handle of a C call; a dial ended by
// the node's closing says so.
func (n *node) dialCall(callID C.int64_t, host string, port uint16) (net.Conn, error) {
	ctx, cancel := n.callContext(callID)
	defer cancel()
	c, err := n.dial(ctx, host, port)
	if err != nil && ctx.Err() != nil && n.ctx.Err() != nil {
		err = errNoNode
	}
	return c, err
}

// dial connects to a TCP port of a device of the overlay network. A device
// that the node knows to be offline fails the dial at once.
func (n *node) dial(ctx context.Context, host string, port uint16) (net.Conn, error) {
	ip, err := n.overlayPeer(ctx, host)
	if err != nil {
		return nil, err
	}
	return n.dialAttempts(ctx, netip.AddrPortFrom(ip, port).String())
}

// dialAttempts dials addr and starts a further attempt every retryAfter
// while none has answered; the first connection or refusal ends them all.
func (n *node) dialAttempts(ctx context.Context, addr string) (net.Conn, error) {
	ctx, cancel := context.WithCancel(ctx)
	defer cancel()
	type result struct {
		c   net.Conn
		err error
	}
	results := make(chan result)
	attempt := func() {
		// Tracked at once: a close of the node while this dial is under way
		// ends the connection like every other of the node.
		var c net.Conn
		oc, err := n.srv.Dial(ctx, "tcp", addr)
		if err == nil {
			var t *trackedConn
			if t, err = n.track(oc); err == nil {
				c = t
			}
		}
		select {
		case results <- result{c, err}:
		case <-ctx.Done():
			if c != nil {
				c.Close()
			}
		}
	}
	go attempt()
	retry := time.NewTicker(retryAfter)
	defer retry.Stop()
	for {
		select {
		case r := <-results:
			if r.err != nil && ctx.Err() != nil {
				return nil, ctx.Err()
			}
			return r.c, unwrapDial(r.err)
		case <-retry.C:
			go attempt()
		case <-ctx.Done():
			return nil, ctx.Err()
		}
	}
}

// overlayPeer checks that host is the address of a device of the overlay
// network that is not known to be offline. The node would dial any other
// address (or resolve a name) on the machine's own network, which a forward
// must never do.
func (n *node) overlayPeer(ctx context.Context, host string) (netip.Addr, error) {
	ip, err := netip.ParseAddr(host)
	if err != nil || !tsaddr.IsTailscaleIP(ip) {
		return netip.Addr{}, fmt.Errorf("%q is not an address of the private network", host)
	}
	lc, err := n.srv.LocalClient()
	if err != nil {
		return netip.Addr{}, err
	}
	who, err := lc.WhoIs(ctx, ip.String())
	if err != nil {
		if ctx.Err() != nil {
			return netip.Addr{}, ctx.Err()
		}
		return netip.Addr{}, fmt.Errorf("no device of the private network has the address %s", ip)
	}
	if who.Node != nil && who.Node.Online != nil && !*who.Node.Online {
		return netip.Addr{}, errOffline
	}
	return ip, nil
}
