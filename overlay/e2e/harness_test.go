// Package e2e runs real agent processes against the lab. It runs only inside
// the lab's private network namespace (overlay/lab/in-lab), which names the
// lab in TARVENHOLD_LAB; elsewhere every test is skipped.
package e2e

import (
	"bytes"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"os/exec"
	"path/filepath"
	"strings"
	"sync"
	"syscall"
	"testing"
	"time"
)

var agentProgram = flag.String("agent", "", "the tarvenhold-agent program to test")

type lab struct {
	Control, Portal, Admin string
	CAFile                 string `json:"caFile"`
}

func theLab(t *testing.T) lab {
	t.Helper()
	file := os.Getenv("TARVENHOLD_LAB")
	if file == "" || *agentProgram == "" {
		t.Skip("runs inside the lab's namespace with -agent (see overlay/lab/in-lab)")
	}
	raw, err := os.ReadFile(file)
	if err != nil {
		t.Fatal(err)
	}
	var l lab
	if err := json.Unmarshal(raw, &l); err != nil {
		t.Fatal(err)
	}
	return l
}

// admin calls the lab's admin interface.
func (l lab) admin(t *testing.T, path string, body any) map[string]any {
	t.Helper()
	raw, _ := json.Marshal(body)
	res, err := http.Post(l.Admin+path, "application/json", bytes.NewReader(raw))
	if err != nil {
		t.Fatal(err)
	}
	defer res.Body.Close()
	var out map[string]any
	json.NewDecoder(res.Body).Decode(&out)
	if res.StatusCode != 200 {
		t.Fatalf("lab %s: %d %v", path, res.StatusCode, out)
	}
	return out
}

func (l lab) business(t *testing.T, name string) string {
	return l.admin(t, "/admin/businesses", map[string]any{"name": name})["businessId"].(string)
}

func (l lab) code(t *testing.T, business string) string {
	return l.admin(t, "/admin/codes", map[string]any{"businessId": business})["code"].(string)
}

// agent is one tarvenhold-agent with its own data folder, API address and
// public desktop.
type agent struct {
	t       *testing.T
	name    string
	dir     string
	api     string
	desktop string
	cmd     *exec.Cmd
	done    chan struct{}
}

var nextAPIPort = 47810
var portMu sync.Mutex

func newAgent(t *testing.T, name string) *agent {
	portMu.Lock()
	nextAPIPort++
	port := nextAPIPort
	portMu.Unlock()
	base := t.TempDir()
	a := &agent{
		t:       t,
		name:    name,
		dir:     filepath.Join(base, "data"),
		api:     fmt.Sprintf("127.0.0.1:%d", port),
		desktop: filepath.Join(base, "public", "Desktop"),
	}
	os.MkdirAll(a.desktop, 0o755)
	a.start()
	t.Cleanup(a.stop)
	return a
}

func (a *agent) env() []string {
	return append(os.Environ(),
		"TARVENHOLD_DIR="+a.dir,
		"TARVENHOLD_API="+a.api,
		"PUBLIC="+filepath.Dir(a.desktop))
}

// start runs "tarvenhold-agent run" and waits until its local API answers.
func (a *agent) start() {
	a.t.Helper()
	a.cmd = exec.Command(*agentProgram, "run")
	a.cmd.Env = a.env()
	logFile, _ := os.Create(filepath.Join(filepath.Dir(a.dir), "console.log"))
	a.cmd.Stdout, a.cmd.Stderr = logFile, logFile
	if err := a.cmd.Start(); err != nil {
		a.t.Fatal(err)
	}
	a.done = make(chan struct{})
	go func() { a.cmd.Wait(); logFile.Close(); close(a.done) }()
	a.eventually("the local API answers", 20*time.Second, func() error {
		_, err := a.status()
		return err
	})
}

// stop ends the agent as the service manager does and waits for it.
func (a *agent) stop() {
	if a.cmd == nil {
		return
	}
	a.cmd.Process.Signal(syscall.SIGTERM)
	select {
	case <-a.done:
	case <-time.After(30 * time.Second):
		a.cmd.Process.Kill()
		<-a.done
		a.t.Errorf("%s: did not stop within 30 s", a.name)
	}
	a.cmd = nil
	if a.t.Failed() {
		logTail(a.t, a.name, filepath.Join(a.dir, "agent.log"))
	}
}

func logTail(t *testing.T, name, file string) {
	raw, _ := os.ReadFile(file)
	lines := strings.Split(strings.TrimSpace(string(raw)), "\n")
	if len(lines) > 40 {
		lines = lines[len(lines)-40:]
	}
	t.Logf("%s: agent.log:\n%s", name, strings.Join(lines, "\n"))
}

type adminResult struct {
	OK         bool   `json:"ok"`
	Error      string `json:"error"`
	Membership member `json:"membership"`
}

// adminCmd runs "tarvenhold-agent admin ..." and reads its result line.
func (a *agent) adminCmd(args ...string) adminResult {
	a.t.Helper()
	cmd := exec.Command(*agentProgram, append([]string{"admin"}, args...)...)
	cmd.Env = a.env()
	var out, errOut bytes.Buffer
	cmd.Stdout, cmd.Stderr = &out, &errOut
	cmd.Run()
	var r adminResult
	if err := json.Unmarshal(out.Bytes(), &r); err != nil {
		a.t.Fatalf("%s: admin %v: %v\nstdout: %s\nstderr: %s", a.name, args, err, out.String(), errOut.String())
	}
	return r
}

func (a *agent) join(l lab, business, code string) adminResult {
	return a.adminCmd("join", "--portal", l.Portal, "--business", business, "--code", code, "--name", a.name)
}

type machine struct {
	Name   string `json:"name"`
	Role   string `json:"role"`
	Paused bool   `json:"paused"`
	You    bool   `json:"you"`
}

type member struct {
	ID         string `json:"id"`
	Role       string `json:"role"`
	LocalHost  string `json:"localHost"`
	RDPAddress string `json:"rdpAddress"`
	Paused     bool   `json:"paused"`
	Config     struct {
		Ports         []int     `json:"ports"`
		ServerAddress string    `json:"serverAddress"`
		ServerName    string    `json:"serverName"`
		Machines      []machine `json:"machines"`
	} `json:"config"`
	Status struct {
		Phase    string `json:"phase"`
		Message  string `json:"message"`
		IP       string `json:"ip"`
		Forwards []struct {
			Listen  string `json:"listen"`
			Target  string `json:"target"`
			Refused string `json:"refused"`
		} `json:"forwards"`
	} `json:"status"`
}

func (a *agent) status() ([]member, error) {
	res, err := http.Get("http://" + a.api + "/api/status")
	if err != nil {
		return nil, err
	}
	defer res.Body.Close()
	var s struct {
		Memberships []member `json:"memberships"`
	}
	if res.StatusCode != 200 {
		return nil, fmt.Errorf("status %d", res.StatusCode)
	}
	if err := json.NewDecoder(res.Body).Decode(&s); err != nil {
		return nil, err
	}
	return s.Memberships, nil
}

// member waits until the membership with this id satisfies ok and returns it.
func (a *agent) member(id, what string, limit time.Duration, ok func(m member) error) member {
	a.t.Helper()
	var got member
	a.eventually(what, limit, func() error {
		ms, err := a.status()
		if err != nil {
			return err
		}
		for _, m := range ms {
			if m.ID == id {
				got = m
				return ok(m)
			}
		}
		return fmt.Errorf("no membership %s", id)
	})
	return got
}

func online(m member) error {
	if m.Status.Phase != "online" {
		return fmt.Errorf("phase %q (%s)", m.Status.Phase, m.Status.Message)
	}
	return nil
}

// eventually polls fn until it succeeds or the limit has passed.
func (a *agent) eventually(what string, limit time.Duration, fn func() error) {
	a.t.Helper()
	deadline := time.Now().Add(limit)
	for {
		err := fn()
		if err == nil {
			return
		}
		if time.Now().After(deadline) {
			a.t.Fatalf("%s: %s: not within %v: %v", a.name, what, limit, err)
		}
		time.Sleep(200 * time.Millisecond)
	}
}

// echoService stands in for Remote Desktop on 127.0.0.1:port: it echoes
// every byte and shuts its sending side once the client has shut its own.
func echoService(t *testing.T, port int) {
	ln, err := net.Listen("tcp", fmt.Sprintf("127.0.0.1:%d", port))
	if err != nil {
		t.Fatal(err)
	}
	serve(t, ln, func(c net.Conn) {
		io.Copy(c, c)
		c.(*net.TCPConn).CloseWrite()
	})
}

// serve hands every connection of ln to handle on a goroutine of its own
// and closes it afterwards, until the test ends.
func serve(t *testing.T, ln net.Listener, handle func(net.Conn)) {
	t.Cleanup(func() { ln.Close() })
	go func() {
		for {
			c, err := ln.Accept()
			if err != nil {
				return
			}
			go func() {
				defer c.Close()
				handle(c)
			}()
		}
	}()
}

// settings writes the administrator's settings file into the agent's data folder.
func (a *agent) settings(t *testing.T, text string) {
	t.Helper()
	if err := os.MkdirAll(a.dir, 0o700); err != nil {
		t.Fatal(err)
	}
	if err := os.WriteFile(filepath.Join(a.dir, "settings.json"), []byte(text), 0o600); err != nil {
		t.Fatal(err)
	}
}

// exchangeOnce sends msg on a new connection to addr, shuts its sending side
// and reads until the other side closes.
func exchangeOnce(addr, msg string) (string, error) {
	c, err := net.DialTimeout("tcp", addr, 10*time.Second)
	if err != nil {
		return "", err
	}
	defer c.Close()
	c.SetDeadline(time.Now().Add(30 * time.Second))
	if _, err := c.Write([]byte(msg)); err != nil {
		return "", err
	}
	c.(*net.TCPConn).CloseWrite()
	got, err := io.ReadAll(c)
	return string(got), err
}

// exchange sends msg on c and reads the same number of bytes back.
func exchange(c net.Conn, msg string) (string, error) {
	if _, err := c.Write([]byte(msg)); err != nil {
		return "", err
	}
	buf := make([]byte, len(msg))
	c.SetReadDeadline(time.Now().Add(20 * time.Second))
	_, err := io.ReadFull(c, buf)
	return string(buf), err
}

func jsonDecode(r io.Reader, v any) error { return json.NewDecoder(r).Decode(v) }
