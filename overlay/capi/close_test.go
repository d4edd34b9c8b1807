package main

// How carried connections end when a node closes or its peer vanishes: the
// peer's side learns of a close at once, a peer gone without a word is found
// by keepalive, and a node switched off and on while connections are still
// being dialled leaves none behind. Against the lab, like forward_test.go.

import (
	"context"
	"errors"
	"fmt"
	"io"
	"math/rand/v2"
	"net"
	"net/netip"
	"runtime"
	"sync"
	"sync/atomic"
	"testing"
	"time"

	"gvisor.dev/gvisor/pkg/tcpip"
)

// A countingService stands for the main server's Remote Desktop service: it
// reads each connection to its end, then closes it, and counts those open.
// With flood set it also sends all the time, as a busy screen does.
type countingService struct {
	addr  string
	open  atomic.Int64
	flood bool
}

func startCountingService(t *testing.T, flood bool) *countingService {
	t.Helper()
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	s := &countingService{addr: ln.Addr().String(), flood: flood}
	var mu sync.Mutex
	var conns []net.Conn
	t.Cleanup(func() {
		ln.Close()
		mu.Lock()
		defer mu.Unlock()
		for _, c := range conns {
			c.Close()
		}
	})
	go func() {
		for {
			c, err := ln.Accept()
			if err != nil {
				return
			}
			s.open.Add(1)
			mu.Lock()
			conns = append(conns, c)
			mu.Unlock()
			if s.flood {
				go func() {
					screen := make([]byte, 64<<10)
					for {
						if _, err := c.Write(screen); err != nil {
							return
						}
					}
				}()
			}
			go func() {
				io.Copy(io.Discard, c)
				c.Close()
				s.open.Add(-1)
			}()
		}
	}()
	return s
}

// waitFor polls cond until it holds or limit has passed, and tells which.
func waitFor(limit time.Duration, cond func() bool) bool {
	deadline := time.Now().Add(limit)
	for !cond() {
		if time.Now().After(deadline) {
			return false
		}
		time.Sleep(20 * time.Millisecond)
	}
	return true
}

// ended waits until c is read to its end (or reset) and tells whether that
// happened within limit.
func ended(c net.Conn, limit time.Duration) bool {
	c.SetReadDeadline(time.Now().Add(limit))
	_, err := io.Copy(io.Discard, c)
	var ne net.Error
	return !(errors.As(err, &ne) && ne.Timeout())
}

// loadCPU keeps every processor busy until the returned stop is called, so
// the node's own goroutines wait for their turn as under a full test run.
func loadCPU() (stop func()) {
	var done atomic.Bool
	var wg sync.WaitGroup
	for range runtime.NumCPU() * 2 {
		wg.Go(func() {
			for x := 0; !done.Load(); x++ {
				if x%1000 == 0 {
					runtime.Gosched()
				}
			}
		})
	}
	return func() { done.Store(true); wg.Wait() }
}

// withKeepalive shortens the keepalive of carried connections for one test.
func withKeepalive(t *testing.T, k keepalive) {
	old := overlayKeepalive
	overlayKeepalive = k
	t.Cleanup(func() { overlayKeepalive = old })
}

// pair is a main server with a forward to a counting service and a branch.
type pair struct {
	server, branch *node
	svc            *countingService
	serverIP       string
}

func upPair(t *testing.T, l labInfo, flood bool) pair {
	t.Helper()
	p := pair{server: upNode(t, l, "server"), branch: upNode(t, l, "branch"), svc: startCountingService(t, flood)}
	fl, err := p.server.listenForward(3389, p.svc.addr, 5*time.Second)
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(fl.close)
	ip, _ := p.server.srv.TailscaleIPs()
	p.serverIP = ip.String()
	return p
}

// open dials n connections from the branch to the forward, each with a few
// bytes on its way, and waits until the service holds all of them.
func (p pair) open(t *testing.T, n int) []net.Conn {
	t.Helper()
	var conns []net.Conn
	for i := range n {
		ctx, cancel := context.WithTimeout(context.Background(), 20*time.Second)
		c, err := p.branch.dial(ctx, p.serverIP, 3389)
		cancel()
		if err != nil {
			t.Fatalf("dial %d: %v", i, err)
		}
		c.Write([]byte("hello"))
		conns = append(conns, c)
	}
	// Setting up, not the behaviour under test: with the service flooding the
	// connections already open and every processor busy, the last ones may
	// take a while to reach it.
	if !waitFor(30*time.Second, func() bool { return p.svc.open.Load() == int64(n) }) {
		t.Fatalf("the service holds %d connections, want %d", p.svc.open.Load(), n)
	}
	return conns
}

// When one side's node closes, the other side's ends of its carried
// connections end at once: the close reaches the peer before the node goes,
// even with every processor busy. Keepalive is left as it is, far longer
// than the limit here. Where the peer reads nothing, a FIN waits behind data
// and the node resets the connection in its last moments, which is done as
// well as can be, not promised: a few of those may be left to keepalive.
func TestClosingANodeEndsItsConnectionsAtThePeer(t *testing.T) {
	l := theLab(t)
	for _, tc := range []struct {
		name, side string
		flood      bool // the service sends all the time, and the branch reads nothing
		end        func(*node)
	}{
		{"server closes", "server", false, (*node).close},
		{"branch closes", "branch", false, (*node).close},
		// The FIN would wait behind data the branch does not take.
		{"server closes while its peer reads nothing", "server", true, (*node).close},
		// Leaving logs the node out before closing it; after that it
		// reaches no peer.
		{"server logs out", "server", false, func(n *node) {
			ctx, cancel := context.WithTimeout(context.Background(), 10*time.Second)
			defer cancel()
			if err := n.logout(ctx); err != nil {
				t.Errorf("logout: %v", err)
			}
		}},
	} {
		t.Run(tc.name, func(t *testing.T) {
			const limit = 3 * time.Second
			p := upPair(t, l, tc.flood)
			conns := p.open(t, 40)
			if tc.flood {
				time.Sleep(time.Second) // the branch's window fills
			}
			stop := loadCPU()
			started := time.Now()
			if tc.side == "server" {
				tc.end(p.server)
			} else {
				tc.end(p.branch)
			}
			t.Logf("took %v", time.Since(started))
			stop()
			if tc.side == "server" {
				// The branch's ends of the connections end.
				var open []int
				for i, c := range conns {
					if !ended(c, limit) {
						open = append(open, i)
					}
				}
				allowed := 0
				if tc.flood {
					allowed = len(conns) / 10
				}
				if len(open) > allowed {
					t.Errorf("connections %v still open at the branch %v after the main server ended them", open, limit)
				} else if len(open) > 0 {
					t.Logf("connections %v left to keepalive", open)
				}
			} else if !waitFor(limit, func() bool { return p.svc.open.Load() == 0 }) {
				t.Errorf("the service still holds %d connections %v after the branch ended them", p.svc.open.Load(), limit)
			}
		})
	}
}

// A peer that vanishes without a word (its node stopped with no close sent)
// is found by keepalive, on either side, within the keepalive's bound; a
// quiet connection to a live peer stays.
func TestAVanishedPeerIsFoundByKeepalive(t *testing.T) {
	l := theLab(t)
	k := keepalive{idle: time.Second, interval: 500 * time.Millisecond, count: 3}
	withKeepalive(t, k)
	bound := k.bound()
	for _, vanishing := range []string{"server", "branch"} {
		t.Run(vanishing, func(t *testing.T) {
			p := upPair(t, l, false)
			conns := p.open(t, 5)
			// Quiet for longer than the bound: nothing ends.
			time.Sleep(bound + 2*time.Second)
			if got := p.svc.open.Load(); got != 5 {
				t.Fatalf("the service holds %d of 5 quiet connections to a live peer", got)
			}
			for _, n := range []*node{p.server, p.branch} {
				for _, c := range n.tracked() {
					if !c.overlay() {
						continue
					}
					var idle tcpip.KeepaliveIdleOption
					if c.ep == nil || !c.ep.SocketOptions().GetKeepAlive() || c.ep.GetSockOpt(&idle) != nil ||
						time.Duration(idle) != k.idle {
						t.Fatalf("an overlay connection without the node's keepalive (idle %v)", time.Duration(idle))
					}
				}
			}
			started := time.Now()
			if vanishing == "server" {
				closeServer(p.server.srv)
				for i, c := range conns {
					if !ended(c, bound+5*time.Second) {
						t.Errorf("connection %d still open at the branch %v after the main server vanished", i,
							time.Since(started))
					}
				}
			} else {
				closeServer(p.branch.srv)
				if !waitFor(bound+5*time.Second, func() bool { return p.svc.open.Load() == 0 }) {
					t.Errorf("the service still holds %d connections %v after the branch vanished", p.svc.open.Load(),
						time.Since(started))
				}
			}
			t.Logf("ended after %v (keepalive bound %v)", time.Since(started), bound)
		})
	}
}

// A branch switched off and on again and again while its clients keep
// connecting: each time its node closes some connections are still being
// dialled and some carried. Every client connection ends with the node, and
// in the end the main server's service holds none of them.
func TestSwitchingABranchOffAndOnLeavesNoConnection(t *testing.T) {
	l := theLab(t)
	k := keepalive{idle: time.Second, interval: 500 * time.Millisecond, count: 3}
	withKeepalive(t, k)
	server := upNode(t, l, "server")
	svc := startCountingService(t, false)
	fl, err := server.listenForward(3389, svc.addr, 5*time.Second)
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(fl.close)
	ip, _ := server.srv.TailscaleIPs()

	var total int
	for round := range 8 {
		branch := upNode(t, l, fmt.Sprintf("branch-%d", round))
		clients := churn(t, branch, ip.String(), time.Duration(200+rand.IntN(600))*time.Millisecond)
		total += len(clients)
		for i, c := range clients {
			if !ended(c, 2*time.Second) {
				t.Errorf("round %d: client connection %d still open after its branch closed", round, i)
			}
			c.Close()
		}
	}
	t.Logf("%d connections in all", total)
	// What the closes did not end, keepalive and the handshake limit do.
	limit := handshakeLimit + k.bound() + 5*time.Second
	started := time.Now()
	if !waitFor(limit, func() bool { return svc.open.Load() == 0 }) {
		t.Errorf("the service still holds %d connections %v after the last branch closed", svc.open.Load(), limit)
	}
	t.Logf("the service's last connection ended after %v", time.Since(started))
}

// churn runs a branch's forward on a local address, as the agent does: a
// client connects every few milliseconds, and each connection is dialled
// through to the main server and carried. After d the branch's node closes
// mid-dial; churn returns the clients' ends of all connections made.
func churn(t *testing.T, branch *node, serverIP string, d time.Duration) []net.Conn {
	t.Helper()
	ll, err := branch.listenLocal(netip.MustParseAddrPort("127.0.0.1:0"))
	if err != nil {
		t.Fatal(err)
	}
	go func() {
		for {
			c, err := ll.accept()
			if errors.Is(err, net.ErrClosed) {
				return
			}
			if err != nil {
				continue
			}
			go func() { // as tvo_node_dial_into does
				oc, err := branch.dial(branch.ctx, serverIP, 3389)
				if err != nil {
					c.Close()
					return
				}
				branch.splice(c, oc)
			}()
		}
	}()
	var clients []net.Conn
	stop := time.After(d)
	for {
		select {
		case <-stop:
			branch.close()
			return clients
		default:
		}
		c, err := net.Dial("tcp", ll.ln.Addr().String())
		if err != nil {
			continue // the listener closed with the node
		}
		c.Write([]byte("hello"))
		clients = append(clients, c)
		time.Sleep(3 * time.Millisecond)
	}
}
