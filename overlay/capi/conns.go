package main

import (
	"errors"
	"net"
	"reflect"
	"sync"
	"time"
	"unsafe"

	"gvisor.dev/gvisor/pkg/tcpip"
	"gvisor.dev/gvisor/pkg/tcpip/adapters/gonet"
	"gvisor.dev/gvisor/pkg/tcpip/transport/tcp"
)

// Every connection that a node makes or accepts, overlay connections of its
// network stack and TCP connections of this machine alike, is tracked from
// the moment it exists until it is closed: closing the node ends each one,
// whether it is carried already or still waiting for its other side.

// keepalive is how quiet overlay connections are probed.
type keepalive struct {
	idle     time.Duration // quiet time before the first probe
	interval time.Duration // between unanswered probes
	count    int           // unanswered probes that end the connection
}

// bound is about the longest a vanished peer goes unnoticed.
func (k keepalive) bound() time.Duration { return k.idle + time.Duration(k.count)*k.interval }

// overlayKeepalive ends an overlay connection whose peer vanished without a
// word (its node stopped before its close went out, its machine lost power)
// within about two minutes. A live peer answers every probe, so a quiet
// session stays however long it is quiet.
var overlayKeepalive = keepalive{idle: 60 * time.Second, interval: 12 * time.Second, count: 5}

// closeGrace bounds how long ending a node's connections waits for the peers
// to acknowledge their ends before the node goes on closing.
var closeGrace = time.Second

// A trackedConn is a connection that its node tracks.
type trackedConn struct {
	net.Conn
	n  *node
	ep tcpip.Endpoint // the network stack's endpoint of an overlay connection; nil otherwise

	once sync.Once
}

func (c *trackedConn) overlay() bool {
	_, ok := c.Conn.(*gonet.TCPConn)
	return ok
}

func (c *trackedConn) CloseWrite() error {
	if hc, ok := c.Conn.(halfCloser); ok {
		return hc.CloseWrite()
	}
	return errors.ErrUnsupported
}

// Close closes the connection. While the node ends its connections, an
// overlay connection only sends its FIN, and the node closes it once the
// peer has acknowledged that (or the grace has passed): a close with unread
// data would reset it instead, a packet that the closing node might never
// send.
func (c *trackedConn) Close() error {
	if c.overlay() && c.n.ending() {
		c.CloseWrite()
		return nil
	}
	c.shut()
	return nil
}

// shut closes the connection for good and forgets it.
func (c *trackedConn) shut() {
	c.once.Do(func() {
		c.n.forget(c)
		c.Conn.Close()
	})
}

// track starts tracking c from now on; an overlay connection gets the
// node's keepalive. While the node ends its connections, or once it has
// closed, c is ended at once like the node's others and track fails.
func (n *node) track(c net.Conn) (*trackedConn, error) {
	if t, ok := c.(*trackedConn); ok {
		return t, nil
	}
	t := &trackedConn{Conn: c, n: n}
	if t.overlay() {
		t.ep = endpointOf(c)
		setKeepalive(t.ep, overlayKeepalive)
	}
	n.connMu.Lock()
	if n.connsClosed {
		n.connMu.Unlock()
		t.once.Do(func() { c.Close() })
		return nil, errNoNode
	}
	n.conns[t] = struct{}{}
	ending := n.connsEnding
	n.connMu.Unlock()
	if ending {
		t.Close()
		return nil, errNoNode
	}
	return t, nil
}

func (n *node) forget(c *trackedConn) {
	n.connMu.Lock()
	delete(n.conns, c)
	n.connMu.Unlock()
}

func (n *node) ending() bool {
	n.connMu.Lock()
	defer n.connMu.Unlock()
	return n.connsEnding
}

func (n *node) tracked() []*trackedConn {
	n.connMu.Lock()
	defer n.connMu.Unlock()
	out := make([]*trackedConn, 0, len(n.conns))
	for c := range n.conns {
		out = append(out, c)
	}
	return out
}

// endConns ends every connection of the node: those of this machine at
// once, the overlay ones with a FIN, and waits up to closeGrace until the
// peers have acknowledged those FINs (see awaitPeers): a close only queues
// its packets behind the node's network stack, which drops whatever is
// still queued when the node stops. Then it closes them all. With final
// set, a connection tracked afterwards is closed at once; otherwise the
// node goes on carrying new ones. first runs once the ends have begun, so
// that whatever it closes is ended in the same way.
func (n *node) endConns(final bool, first func()) {
	n.endMu.Lock()
	defer n.endMu.Unlock()
	n.connMu.Lock()
	n.connsEnding = true
	n.connMu.Unlock()
	if first != nil {
		first()
	}
	for _, c := range n.tracked() {
		c.Close()
	}
	n.awaitPeers()
	n.connMu.Lock()
	n.connsEnding = false
	n.connsClosed = n.connsClosed || final
	open := make([]*trackedConn, 0, len(n.conns))
	for c := range n.conns {
		open = append(open, c)
	}
	n.connMu.Unlock()
	for _, c := range open {
		c.shut()
	}
}

// awaitPeers waits up to closeGrace until every peer has acknowledged the
// FIN of its overlay connection. A FIN waits behind the data sent before it,
// which a peer that reads nothing never takes: with a quarter of the grace
// left, such connections are reset instead (a reset goes out at once), and
// the rest of the grace lets those resets leave.
func (n *node) awaitPeers() {
	start := time.Now()
	resetAt, deadline := start.Add(closeGrace*3/4), start.Add(closeGrace)
	for {
		open := n.unsettled()
		if len(open) == 0 {
			return
		}
		if time.Now().After(resetAt) {
			for _, c := range open {
				if c.ep != nil {
					c.ep.Abort()
				}
			}
			time.Sleep(time.Until(deadline))
			return
		}
		time.Sleep(5 * time.Millisecond)
	}
}

// unsettled gives the overlay connections whose peers do not know of their
// ends yet.
func (n *node) unsettled() []*trackedConn {
	var out []*trackedConn
	for _, c := range n.tracked() {
		if c.overlay() && !settled(c.ep) {
			out = append(out, c)
		}
	}
	return out
}

// settled tells whether the peer has acknowledged the end of an overlay
// connection whose sending side is shut, or never had it open; an endpoint
// out of reach is waited for until the grace ends.
func settled(ep tcpip.Endpoint) bool {
	if ep == nil {
		return false
	}
	switch tcp.EndpointState(ep.State()) {
	case tcp.StateEstablished, tcp.StateCloseWait, tcp.StateFinWait1, tcp.StateLastAck:
		return false // the FIN waits behind data, or for its acknowledgement
	}
	return true
}

func setKeepalive(ep tcpip.Endpoint, k keepalive) {
	if ep == nil {
		return
	}
	idle := tcpip.KeepaliveIdleOption(k.idle)
	interval := tcpip.KeepaliveIntervalOption(k.interval)
	ep.SetSockOpt(&idle)
	ep.SetSockOpt(&interval)
	ep.SetSockOptInt(tcpip.KeepaliveCountOption, k.count)
	// Unacknowledged data to a vanished peer ends within the same bound.
	timeout := tcpip.TCPUserTimeoutOption(k.bound())
	ep.SetSockOpt(&timeout)
	ep.SocketOptions().SetKeepAlive(true)
}

// epField is where a gonet connection keeps its endpoint; the adapter has no
// public way to it.
var epField, epFieldOK = func() (reflect.StructField, bool) {
	f, ok := reflect.TypeFor[gonet.TCPConn]().FieldByName("ep")
	return f, ok && f.Type == reflect.TypeFor[tcpip.Endpoint]()
}()

// endpointOf gives the network stack's endpoint of an overlay connection,
// or nil.
func endpointOf(c net.Conn) tcpip.Endpoint {
	if t, ok := c.(*trackedConn); ok {
		c = t.Conn
	}
	gc, ok := c.(*gonet.TCPConn)
	if !ok || gc == nil || !epFieldOK {
		return nil
	}
	return *(*tcpip.Endpoint)(unsafe.Add(unsafe.Pointer(gc), epField.Offset))
}
