package e2e

import (
	"context"
	"encoding/binary"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"sort"
	"strconv"
	"strings"
	"testing"
	"time"

	"tailscale.com/envknob"
	"tailscale.com/logtail"
	"tailscale.com/tsnet"
)

// The overlay benchmark (scripts/bench overlay): the agents' path (branch
// forward, overlay, main-server forward) beside a raw overlay connection
// between two nodes of this process, measured alike in the same run.
var benchOverlay = flag.Bool("bench-overlay", false, "run the overlay benchmark instead of skipping it")

const (
	benchBytes = 1 << 30
	pings      = 2000
	pingSize   = 64
)

func TestOverlayBench(t *testing.T) {
	if !*benchOverlay {
		t.Skip("a benchmark: run with -bench-overlay (scripts/bench overlay)")
	}
	l := theLab(t)

	// The agents' path, with the join-to-online time of each.
	serveBench(t, listenTCP(t, "127.0.0.1:3389"))
	biz := l.business(t, "Bench")
	server, branch := newAgent(t, "Bench Server"), newAgent(t, "Bench Branch")
	serverUp := joinOnline(t, l, server, biz, l.code(t, biz), func(member) error { return nil })
	var rdp string
	branchUp := joinOnline(t, l, branch, biz, l.code(t, biz), func(m member) error {
		if len(m.Status.Forwards) == 0 {
			return fmt.Errorf("no forwards yet")
		}
		rdp = m.RDPAddress
		return nil
	})
	agents := func() (net.Conn, error) { return net.DialTimeout("tcp", rdp, 10*time.Second) }

	// The raw overlay: two nodes of this process, one serving the same service.
	a, b := rawNode(t, l, "raw-a"), rawNode(t, l, "raw-b")
	bIP, _ := b.TailscaleIPs()
	ln, err := b.Listen("tcp", ":3389")
	if err != nil {
		t.Fatal(err)
	}
	serveBench(t, ln)
	raw := func() (net.Conn, error) {
		ctx, cancel := context.WithTimeout(context.Background(), 20*time.Second)
		defer cancel()
		return a.Dial(ctx, "tcp", net.JoinHostPort(bIP.String(), "3389"))
	}

	// Alternate the two, twice each, and keep each one's better run.
	var rawRun, agentRun result
	for range 2 {
		rawRun = rawRun.best(measure(t, raw))
		agentRun = agentRun.best(measure(t, agents))
	}

	// Memory of an agent that carried no traffic: one membership, then three.
	lone := newAgent(t, "Bench Memory")
	var rss []float64
	for i := range 3 {
		other := l.business(t, fmt.Sprintf("Bench %d", i+2))
		code := l.admin(t, "/admin/codes", map[string]any{"businessId": other, "branch": true})["code"].(string)
		joinOnline(t, l, lone, other, code, func(member) error { return nil })
		time.Sleep(3 * time.Second) // let the node settle after start-up
		rss = append(rss, rssMiB(t, lone))
	}
	rss1, rss3 := rss[0], rss[2]

	fmt.Printf("overlay: 1 GiB one way and %d round trips of %d bytes, inside a private network namespace\n", pings, pingSize)
	fmt.Printf("%-34s %12s %12s %8s  %s\n", "", "raw overlay", "agents", "ratio", "goal")
	row := func(what string, r, g float64, goal string, met bool) {
		verdict := "met"
		if !met {
			verdict = "NOT MET"
		}
		fmt.Printf("%-34s %12.1f %12.1f %8.2f  %s %s\n", what, r, g, g/r, goal, verdict)
	}
	row("throughput (MB/s)", rawRun.mbps, agentRun.mbps, "at least 0.90", agentRun.mbps >= 0.9*rawRun.mbps)
	row("round trip p50 (us)", rawRun.p50, agentRun.p50, "at most 1.20", agentRun.p50 <= 1.2*rawRun.p50)
	row("round trip p99 (us)", rawRun.p99, agentRun.p99, "at most 1.20", agentRun.p99 <= 1.2*rawRun.p99)
	fmt.Printf("join to online: main server %.1f s, branch %.1f s (the branch until its forward is open)\n",
		serverUp.Seconds(), branchUp.Seconds())
	fmt.Printf("agent resident memory: %.1f MiB with one membership, %.1f MiB with three\n", rss1, rss3)
}

type result struct{ mbps, p50, p99 float64 }

func (r result) best(o result) result {
	if r.mbps == 0 {
		return o
	}
	return result{max(r.mbps, o.mbps), min(r.p50, o.p50), min(r.p99, o.p99)}
}

// joinOnline joins and waits until the membership is online and ready says so.
func joinOnline(t *testing.T, l lab, a *agent, biz, code string, ready func(member) error) time.Duration {
	started := time.Now()
	r := a.join(l, biz, code)
	if !r.OK {
		t.Fatalf("join: %+v", r)
	}
	a.member(r.Membership.ID, "online", upLimit+beatLimit, func(m member) error {
		if err := online(m); err != nil {
			return err
		}
		return ready(m)
	})
	return time.Since(started)
}

func listenTCP(t *testing.T, addr string) net.Listener {
	ln, err := net.Listen("tcp", addr)
	if err != nil {
		t.Fatal(err)
	}
	return ln
}

// serveBench serves the benchmark's two exchanges: after "T" it counts the
// bytes up to the end of the stream and answers the count; after "P" it
// echoes every message.
func serveBench(t *testing.T, ln net.Listener) {
	serve(t, ln, func(c net.Conn) {
		kind := make([]byte, 1)
		if _, err := io.ReadFull(c, kind); err != nil {
			return
		}
		if kind[0] == 'P' {
			io.Copy(c, c)
			return
		}
		n, _ := io.Copy(io.Discard, c)
		binary.Write(c, binary.BigEndian, n)
	})
}

func measure(t *testing.T, dial func() (net.Conn, error)) result {
	t.Helper()
	c, err := dial()
	if err != nil {
		t.Fatal(err)
	}
	started := time.Now()
	c.Write([]byte("T"))
	chunk := make([]byte, 256<<10)
	for sent := 0; sent < benchBytes; sent += len(chunk) {
		if _, err := c.Write(chunk); err != nil {
			t.Fatal(err)
		}
	}
	c.(interface{ CloseWrite() error }).CloseWrite()
	var got int64
	if err := binary.Read(c, binary.BigEndian, &got); err != nil || got != benchBytes {
		t.Fatalf("throughput: %d bytes arrived, %v", got, err)
	}
	mbps := float64(benchBytes) / 1e6 / time.Since(started).Seconds()
	c.Close()

	c, err = dial()
	if err != nil {
		t.Fatal(err)
	}
	defer c.Close()
	c.Write([]byte("P"))
	msg, back := make([]byte, pingSize), make([]byte, pingSize)
	rtts := make([]float64, 0, pings)
	for range pings {
		s := time.Now()
		if _, err := c.Write(msg); err != nil {
			t.Fatal(err)
		}
		if _, err := io.ReadFull(c, back); err != nil {
			t.Fatal(err)
		}
		rtts = append(rtts, float64(time.Since(s).Microseconds()))
	}
	sort.Float64s(rtts)
	return result{mbps, rtts[len(rtts)/2], rtts[len(rtts)*99/100]}
}

// rawNode brings up a node of this process with the same settings as the agent's.
func rawNode(t *testing.T, l lab, name string) *tsnet.Server {
	envknob.SetNoLogsNoSupport()
	envknob.Setenv("TS_DISABLE_PORTMAPPER", "1")
	logtail.Disable()
	s := &tsnet.Server{
		Dir:        t.TempDir(),
		Hostname:   name,
		AuthKey:    l.admin(t, "/admin/authkeys", map[string]any{})["authKey"].(string),
		ControlURL: l.Control,
		Logf:       func(string, ...any) {},
		UserLogf:   func(string, ...any) {},
	}
	t.Cleanup(func() { s.Close() })
	ctx, cancel := context.WithTimeout(context.Background(), upLimit)
	defer cancel()
	if _, err := s.Up(ctx); err != nil {
		t.Fatal(err)
	}
	return s
}

// rssMiB reads the agent's resident memory.
func rssMiB(t *testing.T, a *agent) float64 {
	raw, err := os.ReadFile(fmt.Sprintf("/proc/%d/status", a.cmd.Process.Pid))
	if err != nil {
		t.Fatal(err)
	}
	for _, line := range strings.Split(string(raw), "\n") {
		if rest, ok := strings.CutPrefix(line, "VmRSS:"); ok {
			kb, _ := strconv.ParseFloat(strings.TrimSuffix(strings.TrimSpace(rest), " kB"), 64)
			return kb / 1024
		}
	}
	t.Fatal("no VmRSS")
	return 0
}
