package e2e

import (
	"fmt"
	"io"
	"math/rand/v2"
	"net"
	"strconv"
	"sync"
	"sync/atomic"
	"testing"
	"time"
)

// A branch switched off and on again and again while its clients keep
// connecting through its forward: each switch-off closes the branch's node
// while some connections are carried and some are still being dialled. The
// clients' connections end with the node, and once the clients have closed
// theirs the main server's service holds none, long before keepalive would
// find one whose end never arrived.
func TestSwitchingABranchOffAndOnLeavesNoConnection(t *testing.T) {
	t.Parallel()
	l := theLab(t)
	const port = 8082
	var open atomic.Int64 // the service's connections not yet ended
	serve(t, listenTCP(t, "127.0.0.1:"+strconv.Itoa(port)), func(c net.Conn) {
		open.Add(1)
		defer open.Add(-1)
		io.Copy(io.Discard, c)
	})
	biz := l.business(t, "Churn Bakery")
	// Only this port: another test's branch holds the Remote Desktop
	// forward's local address.
	l.admin(t, "/admin/config", map[string]any{"businessId": biz, "ports": []int{port}})
	server, branch := newAgent(t, "Churn Office"), newAgent(t, "Churn Shop")
	server.settings(t, fmt.Sprintf(`{"allowedPorts": [%d]}`, port))
	joinOnline(t, l, server, biz, l.code(t, biz), func(member) error { return nil })
	var id, addr string
	joinOnline(t, l, branch, biz, l.code(t, biz), func(m member) error {
		if len(m.Status.Forwards) != 1 {
			return fmt.Errorf("forwards %v", m.Status.Forwards)
		}
		id, addr = m.ID, net.JoinHostPort(m.LocalHost, strconv.Itoa(10000+port))
		return nil
	})

	// Clients connect every 30 ms and hold their connections.
	var mu sync.Mutex
	var clients []net.Conn
	stop := make(chan struct{})
	done := make(chan struct{})
	go func() {
		defer close(done)
		for {
			select {
			case <-stop:
				return
			case <-time.After(30 * time.Millisecond):
			}
			c, err := net.DialTimeout("tcp", addr, 5*time.Second)
			if err != nil {
				continue // the forward is off
			}
			c.Write([]byte("hello"))
			mu.Lock()
			clients = append(clients, c)
			mu.Unlock()
		}
	}()
	// Once switched off, every client connection made so far has ended.
	var checked int
	var checks sync.WaitGroup
	var stillOpen atomic.Int64
	for range 15 {
		time.Sleep(time.Duration(400+rand.IntN(500)) * time.Millisecond)
		branch.pause(id, true)
		mu.Lock()
		batch := clients[checked:]
		checked = len(clients)
		mu.Unlock()
		for _, c := range batch {
			checks.Go(func() {
				c.SetReadDeadline(time.Now().Add(3 * time.Second))
				_, err := io.Copy(io.Discard, c)
				if ne, ok := err.(net.Error); ok && ne.Timeout() {
					stillOpen.Add(1)
				}
			})
		}
		time.Sleep(300 * time.Millisecond)
		branch.pause(id, false)
	}
	close(stop)
	<-done
	checks.Wait()
	if n := stillOpen.Load(); n != 0 {
		t.Errorf("%d client connections still open 3 s after their branch was switched off", n)
	}
	t.Logf("%d connections", len(clients))
	if len(clients) < 100 {
		t.Errorf("only %d connections made", len(clients))
	}
	for _, c := range clients {
		c.Close()
	}
	// Ends that never reached the main server would stay for keepalive's
	// two minutes; the handshake limit (30 s) bounds a connection whose
	// handshake the branch never finished.
	started := time.Now()
	server.eventually("the service holds no connection", 45*time.Second, func() error {
		if n := open.Load(); n != 0 {
			return fmt.Errorf("%d connections open after %v", n, time.Since(started).Round(time.Second))
		}
		return nil
	})
	t.Logf("the last connection ended %v after the clients closed theirs", time.Since(started))
}
