package e2e

import (
	"bufio"
	"bytes"
	"context"
	"encoding/binary"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"os/exec"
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
// forward, overlay, main-server forward) beside two baselines measured in
// the same run, each node in a process of its own:
//
//	raw    two overlay nodes, the ping inside one node's process and the
//	       service inside the other's: the overlay and nothing else;
//	floor  raw plus the two loopback legs the agents can't avoid (client to
//	       a listener of the branch's node process, the main server's node
//	       process to 127.0.0.1:3389), carried by one goroutine per
//	       direction inside the node processes.
//
// Three more paths, in the same rounds, split the agents' path per hop:
//
//	loopback      the client straight to the service on 127.0.0.1: one
//	              kernel loopback leg;
//	branch half   the client through the branch agent's forward (of a
//	              second membership) and the overlay to the service inside
//	              the raw echo node's process (that business's main server,
//	              as the portal tells the agent, is a stand-in device whose
//	              address is that node's);
//	server half   the raw ping inside its node's process through the overlay
//	              to the main-server agent's forward and on to 127.0.0.1:3389.
var benchOverlay = flag.Bool("bench-overlay", false, "run the overlay benchmark instead of skipping it")

const (
	benchBytes = 256 << 20
	pings      = 5000
	pingSize   = 64
	benchRuns  = 3
	// The benchmark's helper processes: which node this process hosts.
	benchRoleEnv = "TARVENHOLD_BENCH_NODE"
)

type benchPath struct {
	name    string
	measure func() result
	runs    []result
}

func TestOverlayBench(t *testing.T) {
	if !*benchOverlay {
		t.Skip("a benchmark: run with -bench-overlay (scripts/bench overlay)")
	}
	l := theLab(t)

	// The agents' path, with the join-to-online time of each.
	serveBench(t, listenTCP(t, "127.0.0.1:3389"))
	biz := l.business(t, "Bench")
	server, branch := newAgent(t, "Bench Server"), newAgent(t, "Bench Branch")
	var serverIP string
	serverUp := joinOnline(t, l, server, biz, l.code(t, biz), func(m member) error {
		serverIP = m.Status.IP
		return nil
	})
	var rdp string
	branchUp := joinOnline(t, l, branch, biz, l.code(t, biz), func(m member) error {
		if len(m.Status.Forwards) == 0 {
			return fmt.Errorf("no forwards yet")
		}
		rdp = m.RDPAddress
		return nil
	})
	dialer := func(addr string) func() (net.Conn, error) {
		return func() (net.Conn, error) { return net.DialTimeout("tcp", addr, 10*time.Second) }
	}

	// The baselines' two node processes.
	echo := startBenchNode(t, "echo", nil)
	ping := startBenchNode(t, "ping", []string{"TARVENHOLD_BENCH_ECHO=" + echo.addr,
		"TARVENHOLD_BENCH_SERVER=" + serverIP})

	// The branch half: the branch agent's membership of a second business
	// whose main server, as the portal reports it, has the echo node's
	// address. (A second agent would want the same loopback address.)
	halfBiz := l.business(t, "Bench Half")
	standInServer(t, l, halfBiz, echo.addr)
	var halfRDP string
	joinOnline(t, l, branch, halfBiz, l.code(t, halfBiz), func(m member) error {
		if len(m.Status.Forwards) == 0 || m.Config.ServerAddress != echo.addr {
			return fmt.Errorf("forwards %v to %q", m.Status.Forwards, m.Config.ServerAddress)
		}
		halfRDP = m.RDPAddress
		return nil
	})

	paths := []*benchPath{
		{name: "agents", measure: func() result { return measure(t, dialer(rdp)) }},
		{name: "raw", measure: ping.measureIn(t, "raw")},
		{name: "floor", measure: func() result { return measure(t, dialer(ping.addr)) }},
		{name: "loopback", measure: func() result { return measure(t, dialer("127.0.0.1:3389")) }},
		{name: "branch half", measure: func() result { return measure(t, dialer(halfRDP)) }},
		{name: "server half", measure: ping.measureIn(t, "server")},
	}
	for _, p := range paths { // warm-up, not counted
		p.measure()
	}
	for round := range benchRuns { // interleaved, the order rotated each round
		for i := range paths {
			p := paths[(round+i)%len(paths)]
			p.runs = append(p.runs, p.measure())
		}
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

	fmt.Printf("overlay: %d MiB each way and %d round trips of %d bytes per run, %d runs after a warm-up, "+
		"rounds interleaved, inside a private network namespace\n", benchBytes>>20, pings, pingSize, benchRuns)
	up, down, p50, p99 := result.up, result.down, result.rttP50, result.rttP99
	table(paths[:3])
	agents, raw, floor := paths[0], paths[1], paths[2]
	loopback, branchHalf, serverHalf := paths[3], paths[4], paths[5]

	// Ratios run by run (each round's paths measured back to back), then their median.
	ratio := func(what string, of, to *benchPath, get func(result) float64, goal float64, higher bool) {
		med, lo, hi := byRun(func(i int) float64 { return get(of.runs[i]) / get(to.runs[i]) })
		verdict := ""
		if goal > 0 {
			met := med <= goal
			if higher {
				met = med >= goal
			}
			cmp := "at most"
			if higher {
				cmp = "at least"
			}
			verdict = fmt.Sprintf("  goal %s %.2f: ", cmp, goal)
			if met {
				verdict += "met"
			} else {
				verdict += "NOT MET"
			}
		}
		fmt.Printf("%-36s %.2f (%.2f-%.2f)%s\n", what, med, lo, hi, verdict)
	}
	ratio("agents/raw round trip p50", agents, raw, p50, 1.3, false)
	ratio("agents/floor round trip p50", agents, floor, p50, 1.10, false)
	ratio("floor/raw round trip p50", floor, raw, p50, 0, false)
	ratio("agents/raw round trip p99", agents, raw, p99, 0, false)
	ratio("agents/floor round trip p99", agents, floor, p99, 0, false)
	ratio("agents/raw upload", agents, raw, up, 0, true)
	ratio("agents/floor upload", agents, floor, up, 0.95, true)
	ratio("floor/raw upload", floor, raw, up, 0, true)
	ratio("agents/raw download", agents, raw, down, 0, true)
	ratio("agents/floor download", agents, floor, down, 0.95, true)
	ratio("floor/raw download", floor, raw, down, 0, true)
	fmt.Printf("join to online: main server %.1f s, branch %.1f s (the branch until its forward is open)\n",
		serverUp.Seconds(), branchUp.Seconds())
	fmt.Printf("agent resident memory: %.1f MiB with one membership, %.1f MiB with three\n", rss[0], rss[2])

	// Where the agents' round trip goes, each run's differences, then their median.
	fmt.Println()
	table(paths[3:])
	fmt.Println("per hop, round trip p50 (us), median (min-max) of each run's differences:")
	hop := func(what string, f func(i int) float64) {
		med, lo, hi := byRun(f)
		fmt.Printf("  %-58s %7.1f (%.1f-%.1f)\n", what, med, lo, hi)
	}
	at := func(p *benchPath, run int) float64 { return p.runs[run].p50 }
	hop("raw overlay (raw)", func(i int) float64 { return at(raw, i) })
	hop("main-server side (server half - raw)", func(i int) float64 { return at(serverHalf, i) - at(raw, i) })
	hop("branch side (agents - server half)", func(i int) float64 { return at(agents, i) - at(serverHalf, i) })
	hop("branch side, measured alone (branch half - raw)", func(i int) float64 { return at(branchHalf, i) - at(raw, i) })
	hop("both sides (agents - raw)", func(i int) float64 { return at(agents, i) - at(raw, i) })
	hop("the floor's cost per side ((floor - raw) / 2)", func(i int) float64 { return (at(floor, i) - at(raw, i)) / 2 })
	hop("kernel loopback round trip (loopback)", func(i int) float64 { return at(loopback, i) })
}

// table prints every figure of these paths, median (min-max) over the runs.
func table(paths []*benchPath) {
	fmt.Printf("%-22s", "median (min-max)")
	for _, p := range paths {
		fmt.Printf(" %24s", p.name)
	}
	fmt.Println()
	metric := func(what string, get func(result) float64) {
		fmt.Printf("%-22s", what)
		for _, p := range paths {
			med, lo, hi := byRun(func(i int) float64 { return get(p.runs[i]) })
			fmt.Printf(" %24s", fmt.Sprintf("%.1f (%.1f-%.1f)", med, lo, hi))
		}
		fmt.Println()
	}
	metric("upload (MB/s)", result.up)
	metric("download (MB/s)", result.down)
	metric("round trip p50 (us)", result.rttP50)
	metric("round trip p99 (us)", result.rttP99)
}

// byRun gives the median, the least and the greatest of f over the runs' indexes.
func byRun(f func(run int) float64) (med, lo, hi float64) {
	v := make([]float64, benchRuns)
	for i := range v {
		v[i] = f(i)
	}
	sort.Float64s(v)
	return v[len(v)/2], v[0], v[len(v)-1]
}

// standInServer joins the business on the portal as its main server without
// an agent and reports ip as its overlay address, online, until the test ends.
func standInServer(t *testing.T, l lab, biz, ip string) {
	post := func(path string, body, out any) {
		raw, _ := json.Marshal(body)
		res, err := http.Post(l.Portal+path, "application/json", bytes.NewReader(raw))
		if err != nil {
			t.Error(err)
			return
		}
		defer res.Body.Close()
		if res.StatusCode != 200 {
			t.Errorf("portal %s: %d", path, res.StatusCode)
			return
		}
		if out != nil {
			json.NewDecoder(res.Body).Decode(out)
		}
	}
	var device struct {
		SiteID int64  `json:"siteId"`
		Secret string `json:"agentSecret"`
		Role   string `json:"role"`
	}
	post("/api/agent/join", map[string]any{"businessId": biz, "code": l.code(t, biz), "deviceName": "Bench Echo",
		"os": "linux", "version": "bench"}, &device)
	if device.Role != "server" {
		t.Fatalf("stand-in main server: joined as %q", device.Role)
	}
	beat := func() {
		post("/api/agent/heartbeat", map[string]any{"siteId": device.SiteID, "secret": device.Secret, "ip": ip,
			"online": true, "version": "bench", "os": "linux"}, nil)
	}
	beat()
	stop := make(chan struct{})
	done := make(chan struct{})
	t.Cleanup(func() { close(stop); <-done })
	go func() {
		defer close(done)
		for {
			select {
			case <-stop:
				return
			case <-time.After(30 * time.Second): // well within the portal's online window
				beat()
			}
		}
	}()
}

type result struct{ upMBps, downMBps, p50, p99 float64 }

func (r result) up() float64     { return r.upMBps }
func (r result) down() float64   { return r.downMBps }
func (r result) rttP50() float64 { return r.p50 }
func (r result) rttP99() float64 { return r.p99 }

// benchNode is a helper process hosting one overlay node of the baselines.
type benchNode struct {
	addr string // echo: the node's overlay address; ping: its floor listener on 127.0.0.1
	in   io.Writer
	out  *bufio.Scanner
}

func startBenchNode(t *testing.T, role string, env []string) *benchNode {
	cmd := exec.Command(os.Args[0], "-test.run", "^TestBenchNode$", "-agent", *agentProgram)
	cmd.Env = append(append(os.Environ(), benchRoleEnv+"="+role), env...)
	cmd.Stderr = os.Stderr
	in, err := cmd.StdinPipe()
	if err != nil {
		t.Fatal(err)
	}
	out, err := cmd.StdoutPipe()
	if err != nil {
		t.Fatal(err)
	}
	if err := cmd.Start(); err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() {
		in.Close() // the helper ends when its standard input does
		done := make(chan struct{})
		go func() { cmd.Wait(); close(done) }()
		select {
		case <-done:
		case <-time.After(15 * time.Second):
			cmd.Process.Kill()
			<-done
		}
	})
	n := &benchNode{in: in, out: bufio.NewScanner(out)}
	line := n.line(t, "ready ")
	n.addr = line
	return n
}

// line reads the helper's next line that starts with prefix (the test
// framework's own lines are passed over) and gives the rest.
func (n *benchNode) line(t *testing.T, prefix string) string {
	for n.out.Scan() {
		if rest, ok := strings.CutPrefix(n.out.Text(), prefix); ok {
			return rest
		}
	}
	t.Fatalf("bench node: ended before %q: %v", prefix, n.out.Err())
	return ""
}

// measureIn has the ping node measure a path from inside its process:
// "raw" to the echo node, "server" to the main-server agent.
func (n *benchNode) measureIn(t *testing.T, path string) func() result {
	return func() result {
		fmt.Fprintln(n.in, path)
		var r result
		if err := json.Unmarshal([]byte(n.line(t, "result ")), &r); err != nil {
			t.Fatal(err)
		}
		return r
	}
}

func (r result) MarshalJSON() ([]byte, error) {
	return json.Marshal([]float64{r.upMBps, r.downMBps, r.p50, r.p99})
}

func (r *result) UnmarshalJSON(raw []byte) error {
	var v []float64
	if err := json.Unmarshal(raw, &v); err != nil || len(v) != 4 {
		return fmt.Errorf("bench node: bad result %s", raw)
	}
	r.upMBps, r.downMBps, r.p50, r.p99 = v[0], v[1], v[2], v[3]
	return nil
}

// TestBenchNode is the body of a benchmark helper process (see startBenchNode).
//
//	echo: serves the benchmark on overlay port 3389 (raw) and relays overlay
//	      port 3390 to 127.0.0.1:3389 (the floor's server leg);
//	ping: relays a listener on 127.0.0.1 to the echo node's port 3390 (the
//	      floor's branch leg) and measures, when asked, the raw path ("raw")
//	      or the path to the main-server agent's port 3389 ("server").
func TestBenchNode(t *testing.T) {
	role := os.Getenv(benchRoleEnv)
	if role == "" {
		t.Skip("a helper process of the overlay benchmark")
	}
	l := theLab(t)
	node := rawNode(t, l, "bench-"+role)
	switch role {
	case "echo":
		ln, err := node.Listen("tcp", ":3389")
		if err != nil {
			t.Fatal(err)
		}
		serveBench(t, ln)
		relayLn, err := node.Listen("tcp", ":3390")
		if err != nil {
			t.Fatal(err)
		}
		relay(t, relayLn, func() (net.Conn, error) { return net.Dial("tcp", "127.0.0.1:3389") })
		ip, _ := node.TailscaleIPs()
		fmt.Printf("ready %s\n", ip)
	case "ping":
		echoIP, serverIP := os.Getenv("TARVENHOLD_BENCH_ECHO"), os.Getenv("TARVENHOLD_BENCH_SERVER")
		dial := func(ip, port string) func() (net.Conn, error) {
			return func() (net.Conn, error) {
				ctx, cancel := context.WithTimeout(context.Background(), 20*time.Second)
				defer cancel()
				return node.Dial(ctx, "tcp", net.JoinHostPort(ip, port))
			}
		}
		ln := listenTCP(t, "127.0.0.1:0")
		relay(t, ln, dial(echoIP, "3390"))
		fmt.Printf("ready %s\n", ln.Addr())
		in := bufio.NewScanner(os.Stdin)
		for in.Scan() {
			ip := echoIP
			switch in.Text() {
			case "raw":
			case "server":
				ip = serverIP
			default:
				t.Fatalf("bench node: unknown path %q", in.Text())
			}
			raw, _ := json.Marshal(measure(t, dial(ip, "3389")))
			fmt.Printf("result %s\n", raw)
		}
		return
	default:
		t.Fatalf("bench node: unknown role %q", role)
	}
	io.Copy(io.Discard, os.Stdin)
}

// relay carries each connection of ln to a fresh connection from dial, one
// goroutine per direction, each direction's end passed on as a half-close.
func relay(t *testing.T, ln net.Listener, dial func() (net.Conn, error)) {
	serve(t, ln, func(c net.Conn) {
		up, err := dial()
		if err != nil {
			return
		}
		defer up.Close()
		done := make(chan struct{})
		go func() {
			io.Copy(up, c)
			up.(interface{ CloseWrite() error }).CloseWrite()
			close(done)
		}()
		io.Copy(c, up)
		c.(interface{ CloseWrite() error }).CloseWrite()
		<-done
	})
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

// serveBench serves the benchmark's three exchanges: after "T" it counts the
// bytes up to the end of the stream and answers the count; after "D" and a
// count it sends that many bytes and ends its stream; after "P" it echoes
// every message.
func serveBench(t *testing.T, ln net.Listener) {
	serve(t, ln, func(c net.Conn) {
		kind := make([]byte, 1)
		if _, err := io.ReadFull(c, kind); err != nil {
			return
		}
		switch kind[0] {
		case 'P':
			io.Copy(c, c)
		case 'D':
			var n int64
			if binary.Read(c, binary.BigEndian, &n) != nil {
				return
			}
			chunk := make([]byte, 256<<10)
			for ; n > 0; n -= int64(len(chunk)) {
				if _, err := c.Write(chunk[:min(n, int64(len(chunk)))]); err != nil {
					return
				}
			}
			c.(interface{ CloseWrite() error }).CloseWrite()
			io.Copy(io.Discard, c)
		default:
			n, _ := io.Copy(io.Discard, c)
			binary.Write(c, binary.BigEndian, n)
		}
	})
}

func measure(t *testing.T, dial func() (net.Conn, error)) result {
	t.Helper()
	var r result
	open := func(kind byte) net.Conn {
		c, err := dial()
		if err != nil {
			t.Fatal(err)
		}
		// Go's TCP connections send small writes at once already; the node's are left as they come.
		if tc, ok := c.(*net.TCPConn); ok {
			tc.SetNoDelay(true)
		}
		if _, err := c.Write([]byte{kind}); err != nil {
			t.Fatal(err)
		}
		return c
	}

	started := time.Now()
	c := open('T')
	chunk := make([]byte, 256<<10)
	for sent := 0; sent < benchBytes; sent += len(chunk) {
		if _, err := c.Write(chunk); err != nil {
			t.Fatal(err)
		}
	}
	c.(interface{ CloseWrite() error }).CloseWrite()
	var got int64
	if err := binary.Read(c, binary.BigEndian, &got); err != nil || got != benchBytes {
		t.Fatalf("upload: %d bytes arrived, %v", got, err)
	}
	r.upMBps = float64(benchBytes) / 1e6 / time.Since(started).Seconds()
	c.Close()

	started = time.Now()
	c = open('D')
	binary.Write(c, binary.BigEndian, int64(benchBytes))
	n, err := io.CopyBuffer(io.Discard, c, chunk)
	if err != nil || n != benchBytes {
		t.Fatalf("download: %d bytes arrived, %v", n, err)
	}
	r.downMBps = float64(benchBytes) / 1e6 / time.Since(started).Seconds()
	c.Close()

	c = open('P')
	defer c.Close()
	msg, back := make([]byte, pingSize), make([]byte, pingSize)
	rtts := make([]float64, 0, pings)
	for i := range pings + pings/10 { // the first tenth warms up
		s := time.Now()
		if _, err := c.Write(msg); err != nil {
			t.Fatal(err)
		}
		if _, err := io.ReadFull(c, back); err != nil {
			t.Fatal(err)
		}
		if i >= pings/10 {
			rtts = append(rtts, float64(time.Since(s).Nanoseconds())/1e3)
		}
	}
	sort.Float64s(rtts)
	r.p50, r.p99 = rtts[len(rtts)/2], rtts[len(rtts)*99/100]
	return r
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
