package main

// Tests of the library's own Go side against the lab; they run only inside
// the lab's private network namespace (lab/in-lab names the lab in
// TARVENHOLD_LAB) and are skipped elsewhere.

import (
	"bytes"
	"context"
	"encoding/json"
	"io"
	"net"
	"net/http"
	"os"
	"reflect"
	"testing"
	"time"
	"unsafe"

	"gvisor.dev/gvisor/pkg/tcpip/stack"
)

type labInfo struct {
	Control, Admin string
}

func theLab(t *testing.T) labInfo {
	t.Helper()
	file := os.Getenv("TARVENHOLD_LAB")
	if file == "" {
		t.Skip("runs inside the lab's namespace (see lab/in-lab)")
	}
	raw, err := os.ReadFile(file)
	if err != nil {
		t.Fatal(err)
	}
	var l labInfo
	if err := json.Unmarshal(raw, &l); err != nil {
		t.Fatal(err)
	}
	return l
}

func (l labInfo) authKey(t *testing.T) string {
	t.Helper()
	res, err := http.Post(l.Admin+"/admin/authkeys", "application/json", bytes.NewReader([]byte("{}")))
	if err != nil {
		t.Fatal(err)
	}
	defer res.Body.Close()
	var out struct{ AuthKey string }
	if err := json.NewDecoder(res.Body).Decode(&out); err != nil || out.AuthKey == "" {
		t.Fatalf("auth key: %v", err)
	}
	return out.AuthKey
}

func upNode(t *testing.T, l labInfo, name string) *node {
	t.Helper()
	n := newNode(t.TempDir(), name, l.authKey(t), l.Control)
	t.Cleanup(n.close)
	ctx, cancel := context.WithTimeout(context.Background(), 90*time.Second)
	defer cancel()
	if err := n.up(ctx); err != nil {
		t.Fatalf("%s: up: %v", name, err)
	}
	return n
}

// forwardTo serves the server's port 3389 for a service that accepts every
// connection; closeFirst makes the service end each one at once.
func forwardTo(t *testing.T, server *node, closeFirst bool) {
	t.Helper()
	svc, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { svc.Close() })
	go func() {
		var held []net.Conn
		defer func() {
			for _, c := range held {
				c.Close()
			}
		}()
		for {
			c, err := svc.Accept()
			if err != nil {
				return
			}
			if closeFirst {
				c.Close()
				continue
			}
			held = append(held, c)
		}
	}()
	fl, err := server.listenForward(3389, svc.Addr().String(), 5*time.Second)
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(fl.close)
}

// pinSourcePort makes every connection the node dials leave from one port.
// The network stack has no public way to that, so the test reaches into it.
func pinSourcePort(t *testing.T, n *node, port uint16) {
	t.Helper()
	impl := reflect.ValueOf(n.srv.Sys().Netstack.Get()).Elem()
	f := impl.FieldByName("ipstack")
	st := reflect.NewAt(f.Type(), unsafe.Pointer(f.UnsafeAddr())).Elem().Interface().(*stack.Stack)
	if err := st.SetPortRange(port, port); err != nil {
		t.Fatalf("pinning the source port: %v", err)
	}
}

// A device dials the same port from the same source port again right after
// the server ended the previous connection first, as a service that accepts
// and closes at once makes it do. The server still holds the old connection
// (TIME-WAIT); the new one must get through in a few seconds all the same.
func TestTheSameSourcePortAgainAfterTheServerClosedFirst(t *testing.T) {
	l := theLab(t)
	server, branch := upNode(t, l, "server"), upNode(t, l, "branch")

	// The server side closes each connection first, as the forward does
	// once its service has closed.
	forwardTo(t, server, true)

	const source = 41000
	pinSourcePort(t, branch, source)
	ip, _ := server.srv.TailscaleIPs()
	for i := range 3 {
		started := time.Now()
		ctx, cancel := context.WithTimeout(context.Background(), 20*time.Second)
		c, err := branch.dial(ctx, ip.String(), 3389)
		cancel()
		if err != nil {
			t.Fatalf("dial %d: %v after %v", i, err, time.Since(started))
		}
		if got := c.LocalAddr().(*net.TCPAddr).Port; got != source {
			t.Errorf("dial %d left from port %d, want %d", i, got, source)
		}
		c.SetReadDeadline(time.Now().Add(10 * time.Second))
		if _, err := io.ReadAll(c); err != nil {
			t.Errorf("dial %d: reading to the end: %v", i, err)
		}
		c.Close()
		if took := time.Since(started); took > 5*time.Second {
			t.Errorf("dial %d took %v", i, took)
		}
		// The branch's side of the old connection ends with the server's
		// last ACK; only then is the port free on its side.
		time.Sleep(100 * time.Millisecond)
	}
}

// Closing a node that carries more connections than its network stack's
// outbound queue holds still comes to an end.
func TestClosingANodeWithManyConnectionsEnds(t *testing.T) {
	l := theLab(t)
	server, branch := upNode(t, l, "server"), upNode(t, l, "branch")
	forwardTo(t, server, false)
	ip, _ := server.srv.TailscaleIPs()
	var conns []net.Conn
	for i := range manyConns {
		ctx, cancel := context.WithTimeout(context.Background(), 20*time.Second)
		c, err := branch.dial(ctx, ip.String(), 3389)
		cancel()
		if err != nil {
			t.Fatalf("dial %d: %v", i, err)
		}
		conns = append(conns, c)
	}
	closed := make(chan struct{})
	go func() {
		branch.close()
		close(closed)
	}()
	select {
	case <-closed:
	case <-time.After(closeLimit + 10*time.Second):
		t.Fatal("closing the node did not end")
	}
	// The connections went with their node; closing them now would wait on it.
	_ = conns
}

// More than the network stack's outbound queue holds (512 packets).
var manyConns = 700
