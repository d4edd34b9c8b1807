package main

// The forwards' relay on its own, for scripts/bench forwards: the node's
// local listener and its splice, host to host, in a process of its own. The
// node is never started, so no overlay is involved; each accepted connection
// is carried to a plain TCP connection of this machine instead, as the main
// server's node carries an overlay connection to its service.

import (
	"errors"
	"fmt"
	"io"
	"net"
	"net/netip"
	"os"
	"testing"
	"time"
)

// TestRelayBench relays TARVENHOLD_RELAY_LISTEN to TARVENHOLD_RELAY_TARGET
// (both loopback address:port) until its standard input closes or it is
// killed; without them it is skipped.
func TestRelayBench(t *testing.T) {
	listen, target := os.Getenv("TARVENHOLD_RELAY_LISTEN"), os.Getenv("TARVENHOLD_RELAY_TARGET")
	if listen == "" && target == "" {
		t.Skip("the relay of scripts/bench forwards")
	}
	from, err := loopbackAddr(listen)
	if err != nil {
		t.Fatalf("TARVENHOLD_RELAY_LISTEN: %v", err)
	}
	to, err := loopbackAddr(target)
	if err != nil {
		t.Fatalf("TARVENHOLD_RELAY_TARGET: %v", err)
	}

	n := newNode(t.TempDir(), "relay-bench", "", "") // never started
	defer n.close()
	l, err := n.listenLocal(from)
	if err != nil {
		t.Fatalf("listen on %v: %v", from, err)
	}
	go func() {
		io.Copy(io.Discard, os.Stdin)
		n.close() // closes the listener and every carried connection
	}()
	for {
		c, err := l.ln.Accept()
		if errors.Is(err, net.ErrClosed) {
			return
		}
		if err != nil {
			t.Logf("accept: %v", err)
			time.Sleep(10 * time.Millisecond)
			continue
		}
		tc, err := net.Dial("tcp", to.String())
		if err != nil {
			t.Logf("target: %v", err)
			c.Close()
			continue
		}
		if err := n.splice(c, tc); err != nil {
			return // the node closed meanwhile, and so did both
		}
	}
}

// loopbackAddr parses "127.0.0.1:port"; this relay never reaches another host.
func loopbackAddr(s string) (netip.AddrPort, error) {
	a, err := netip.ParseAddrPort(s)
	if err != nil {
		return netip.AddrPort{}, err
	}
	if !a.Addr().IsLoopback() || a.Port() == 0 {
		return netip.AddrPort{}, fmt.Errorf("not a loopback address and port: %q", s)
	}
	return a, nil
}
