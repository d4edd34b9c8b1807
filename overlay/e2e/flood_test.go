package e2e

import (
	"flag"
	"fmt"
	"io"
	"net"
	"sort"
	"strconv"
	"sync"
	"sync/atomic"
	"testing"
	"time"
)

// The flood measurement: many short connections, a few
// at a time, through a branch's forward while the main server's service
// refuses, accepts and closes at once, or echoes until the client closes
// first. A connection that takes longer than a few seconds to end counts as
// one that hung. Run it inside the lab's namespace:
//
//	lab/in-lab LAB agents_e2e.test -test.run '^TestForwardFlood$' -flood -agent tarvenhold-agent
var (
	floodRun  = flag.Bool("flood", false, "run the flood measurement instead of skipping it")
	floodOnly = flag.String("flood-only", "", "run only the scenario of this name")
)

const (
	floodConns  = 2000
	floodAtOnce = 16
	hungAfter   = 5 * time.Second
)

func TestForwardFlood(t *testing.T) {
	if !*floodRun {
		t.Skip("a measurement: run with -flood")
	}
	l := theLab(t)
	// The main server's services: 3389 accepts and closes at once, 8080
	// echoes, nothing listens on 9090.
	serve(t, listenTCP(t, "127.0.0.1:3389"), func(net.Conn) {})
	echoService(t, 8080)
	biz := l.business(t, "Flood")
	l.admin(t, "/admin/config", map[string]any{"businessId": biz, "ports": []int{3389, 8080, 9090}})
	server, branch := newAgent(t, "Flood Server"), newAgent(t, "Flood Branch")
	server.settings(t, `{"allowedPorts": [8080, 9090]}`)
	joinOnline(t, l, server, biz, l.code(t, biz), func(member) error { return nil })
	var host string
	joinOnline(t, l, branch, biz, l.code(t, biz), func(m member) error {
		if len(m.Status.Forwards) != 3 {
			return fmt.Errorf("forwards %v", m.Status.Forwards)
		}
		host = m.LocalHost
		return nil
	})

	toEnd := func(c net.Conn) error {
		_, err := io.Copy(io.Discard, c)
		return err
	}
	scenarios := []struct {
		name string
		port int
		use  func(c net.Conn) error
	}{
		{"service refuses", 19090, toEnd},
		{"service accepts and closes", 13389, toEnd},
		{"client closes first", 18080, func(c net.Conn) error {
			if _, err := c.Write([]byte{'x'}); err != nil {
				return err
			}
			_, err := io.ReadFull(c, make([]byte, 1))
			return err
		}},
	}
	for _, s := range scenarios {
		if *floodOnly != "" && s.name != *floodOnly {
			continue
		}
		addr := net.JoinHostPort(host, strconv.Itoa(s.port))
		var next, hung, failed atomic.Int64
		var mu sync.Mutex
		var took []time.Duration
		var wg sync.WaitGroup
		for range floodAtOnce {
			wg.Add(1)
			go func() {
				defer wg.Done()
				for next.Add(1) <= floodConns {
					started := time.Now()
					c, err := net.DialTimeout("tcp", addr, 10*time.Second)
					if err != nil {
						failed.Add(1)
						continue
					}
					c.SetDeadline(time.Now().Add(30 * time.Second))
					if err := s.use(c); err != nil && s.port == 18080 {
						failed.Add(1)
					}
					c.Close()
					d := time.Since(started)
					if d > hungAfter {
						hung.Add(1)
					}
					mu.Lock()
					took = append(took, d)
					mu.Unlock()
				}
			}()
		}
		wg.Wait()
		if len(took) == 0 {
			t.Fatalf("%s: no connection got through (%d failed)", s.name, failed.Load())
		}
		sort.Slice(took, func(i, j int) bool { return took[i] < took[j] })
		fmt.Printf("flood %-28s %d connections, %d at a time: %d took over %v, %d failed; median %v, slowest %v\n",
			s.name+":", floodConns, floodAtOnce, hung.Load(), hungAfter, failed.Load(),
			took[len(took)/2].Round(time.Millisecond), took[len(took)-1].Round(time.Millisecond))
	}
}
