package e2e

import (
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"path/filepath"
	"regexp"
	"strconv"
	"strings"
	"testing"
	"time"
)

// Heartbeats come every 30 s: a change on the portal shows within one beat,
// a change of another device within two.
const (
	upLimit   = 90 * time.Second
	beatLimit = 45 * time.Second
)

func TestMainServerAndBranch(t *testing.T) {
	t.Parallel()
	l := theLab(t)
	echoService(t, 3389)
	biz := l.business(t, "Acme Bakery")

	server := newAgent(t, "Office PC")
	branch := newAgent(t, "Shop PC")
	// The main server's administrator lets 8080 through besides Remote Desktop.
	server.settings(t, `{"allowedPorts": [8080]}`)
	s := server.join(l, biz, l.code(t, biz))
	b := branch.join(l, biz, l.code(t, biz))
	if !s.OK || s.Membership.Role != "server" || !b.OK || b.Membership.Role != "branch" {
		t.Fatalf("joins: %+v / %+v", s, b)
	}
	sm := server.member(s.Membership.ID, "server online", upLimit, online)
	bm := branch.member(b.Membership.ID, "branch knows the server", upLimit+beatLimit, func(m member) error {
		if err := online(m); err != nil {
			return err
		}
		if m.Config.ServerAddress != sm.Status.IP {
			return fmt.Errorf("server address %q, want %q", m.Config.ServerAddress, sm.Status.IP)
		}
		if len(m.Status.Forwards) == 0 {
			return fmt.Errorf("no forwards yet")
		}
		return nil
	})
	rdp := bm.LocalHost + ":13389"
	if bm.RDPAddress != rdp {
		t.Errorf("rdpAddress %q, want %q", bm.RDPAddress, rdp)
	}

	t.Run("bytes cross and a half-closed request gets its whole answer", func(t *testing.T) {
		c, err := net.DialTimeout("tcp", rdp, 10*time.Second)
		if err != nil {
			t.Fatal(err)
		}
		defer c.Close()
		request := strings.Repeat("0123456789", 100_000)
		go func() {
			c.Write([]byte(request))
			c.(*net.TCPConn).CloseWrite()
		}()
		c.SetReadDeadline(time.Now().Add(30 * time.Second))
		answer, err := io.ReadAll(c)
		if err != nil || string(answer) != request {
			t.Fatalf("answer of %d bytes, %v", len(answer), err)
		}
	})

	t.Run("ports and server name changed on the portal", func(t *testing.T) {
		carried, err := net.DialTimeout("tcp", rdp, 10*time.Second)
		if err != nil {
			t.Fatal(err)
		}
		defer carried.Close()
		if got, err := exchange(carried, "before"); err != nil || got != "before" {
			t.Fatalf("carried connection: %q, %v", got, err)
		}
		l.admin(t, "/admin/config", map[string]any{"businessId": biz, "ports": []int{3389, 8080}})
		l.admin(t, "/admin/device", map[string]any{"siteId": siteOf(t, l, biz, "Office PC"), "name": "Back Office"})
		branch.member(b.Membership.ID, "new forwards and server name", 2*beatLimit, func(m member) error {
			if len(m.Status.Forwards) != 2 || m.Config.ServerName != "Back Office" {
				return fmt.Errorf("forwards %v, server name %q", m.Status.Forwards, m.Config.ServerName)
			}
			return nil
		})
		if got, err := exchange(carried, "after"); err != nil || got != "after" {
			t.Errorf("connection carried across the change: %q, %v", got, err)
		}
		branch.eventually("shortcut rewritten", 20*time.Second, func() error {
			matches, _ := filepath.Glob(filepath.Join(branch.desktop, "*Back Office*"))
			if len(matches) == 0 {
				entries, _ := os.ReadDir(branch.desktop)
				return fmt.Errorf("desktop holds %v", names(entries))
			}
			return nil
		})
	})

	t.Run("a port whose service is stopped refuses at once and the branch says why", func(t *testing.T) {
		// Nothing listens on the main server's 8080.
		started := time.Now()
		c, err := net.DialTimeout("tcp", bm.LocalHost+":18080", 10*time.Second)
		if err != nil {
			t.Fatal(err)
		}
		c.SetReadDeadline(time.Now().Add(30 * time.Second))
		n, err := c.Read(make([]byte, 1))
		c.Close()
		if n != 0 || err == nil {
			t.Fatalf("read %d bytes, %v", n, err)
		}
		if took := time.Since(started); took > 5*time.Second {
			t.Errorf("the connection ended after %v", took)
		}
		// The forward names the server as it was called when the forward was
		// made: the new ports and the new name may come in different beats.
		want := regexp.MustCompile(regexp.QuoteMeta(fmt.Sprintf("forward from %s:18080 to %s:8080 (", bm.LocalHost, sm.Status.IP)) +
			`(Office PC|Back Office)\): connection refused`)
		branch.eventually("the refusal in the log", 10*time.Second, func() error {
			raw, _ := os.ReadFile(filepath.Join(branch.dir, "agent.log"))
			if !want.Match(raw) {
				return fmt.Errorf("no line matching %q", want)
			}
			return nil
		})
	})

	t.Run("ports the portal lists but the main server doesn't carry", func(t *testing.T) {
		// A hostile portal lists the main server's local API and another
		// service that answers only on its 127.0.0.1.
		_, apiPort, _ := net.SplitHostPort(server.api)
		api, _ := strconv.Atoi(apiPort)
		echoService(t, 8081)
		l.admin(t, "/admin/config", map[string]any{"businessId": biz, "ports": []int{3389, 8080, api, 8081}})
		branch.member(b.Membership.ID, "four forwards", 2*beatLimit, func(m member) error {
			if len(m.Status.Forwards) != 4 {
				return fmt.Errorf("forwards %v", m.Status.Forwards)
			}
			return nil
		})
		server.member(s.Membership.ID, "two refused with their reasons", 2*beatLimit, func(m member) error {
			var refused []string
			for _, f := range m.Status.Forwards {
				if f.Refused != "" {
					refused = append(refused, f.Listen+": "+f.Refused)
				}
			}
			want := []string{
				fmt.Sprintf("private network :%d: the port of Tarvenhold's own local API is never forwarded", api),
				"private network :8081: not this PC's Remote Desktop port (3389); an administrator of this PC can allow it in settings.json",
			}
			if strings.Join(refused, "|") != strings.Join(want, "|") {
				return fmt.Errorf("refused %q", refused)
			}
			return nil
		})
		// From the branch, the main server's API can't be asked to switch off.
		c, err := net.DialTimeout("tcp", net.JoinHostPort(bm.LocalHost, strconv.Itoa(api+10000)), 10*time.Second)
		if err == nil {
			body := fmt.Sprintf(`{"id": %q, "paused": true}`, s.Membership.ID)
			fmt.Fprintf(c, "POST /api/pause HTTP/1.1\r\nHost: %s\r\nX-Tarvenhold: 1\r\nContent-Type: application/json\r\n"+
				"Content-Length: %d\r\nConnection: close\r\n\r\n%s", server.api, len(body), body)
			c.SetReadDeadline(time.Now().Add(30 * time.Second))
			answer, _ := io.ReadAll(c)
			c.Close()
			if len(answer) != 0 {
				t.Errorf("the main server's API answered a branch: %q", answer)
			}
		}
		if got, err := exchangeOnce(bm.LocalHost+":18081", "secret?"); err == nil && got != "" {
			t.Errorf("the main server's other local service answered a branch: %q", got)
		}
		if got, err := exchangeOnce(rdp, "still here"); err != nil || got != "still here" {
			t.Errorf("Remote Desktop: %q, %v", got, err)
		}
		server.member(s.Membership.ID, "still switched on", 5*time.Second, func(m member) error {
			if m.Paused || m.Status.Phase != "online" {
				return fmt.Errorf("paused %v, phase %q", m.Paused, m.Status.Phase)
			}
			return nil
		})
		raw, _ := os.ReadFile(filepath.Join(server.dir, "agent.log"))
		line := fmt.Sprintf("port %d is not forwarded: the port of Tarvenhold's own local API is never forwarded", api)
		if n := strings.Count(string(raw), line); n != 1 {
			t.Errorf("%d lines %q in the main server's log", n, line)
		}
	})

	t.Run("the branch sees the main server switched off and on", func(t *testing.T) {
		for _, paused := range []bool{true, false} {
			server.pause(s.Membership.ID, paused)
			branch.member(b.Membership.ID, fmt.Sprintf("server paused=%v in the machine list", paused), 2*beatLimit, func(m member) error {
				for _, mc := range m.Config.Machines {
					if mc.Role == "server" && mc.Paused == paused {
						return nil
					}
				}
				return fmt.Errorf("machines %+v", m.Config.Machines)
			})
		}
	})

	t.Run("after a restart memberships come back without an auth key", func(t *testing.T) {
		state, _ := os.ReadFile(filepath.Join(server.dir, "state.json"))
		if strings.Contains(string(state), "authKey") {
			t.Errorf("state.json still holds the auth key")
		}
		server.stop()
		server.start()
		server.member(s.Membership.ID, "online again", upLimit, online)
	})

	t.Run("removed on the portal, the branch leaves by itself", func(t *testing.T) {
		l.admin(t, "/admin/device", map[string]any{"siteId": siteOf(t, l, biz, "Shop PC"), "remove": true})
		branch.eventually("membership gone", beatLimit+15*time.Second, func() error {
			ms, err := branch.status()
			if err != nil || len(ms) != 0 {
				return fmt.Errorf("memberships %v, %v", ms, err)
			}
			return nil
		})
		if _, err := os.Stat(filepath.Join(branch.dir, "nodes", b.Membership.ID)); !os.IsNotExist(err) {
			t.Errorf("node folder still there: %v", err)
		}
		if entries, _ := os.ReadDir(branch.desktop); len(entries) != 0 {
			t.Errorf("desktop still holds %v", names(entries))
		}
		state, _ := os.ReadFile(filepath.Join(branch.dir, "state.json"))
		if strings.Contains(string(state), b.Membership.ID) {
			t.Errorf("state.json still lists the membership")
		}
	})
}

func TestRefusalsAndLeavingWithThePortalDown(t *testing.T) {
	t.Parallel()
	l := theLab(t)
	biz := l.business(t, "Corner Shop")
	first := newAgent(t, "Till")
	code := l.code(t, biz)
	if r := first.join(l, biz, code); !r.OK {
		t.Fatalf("join: %+v", r)
	}

	t.Run("a device code used a second time", func(t *testing.T) {
		other := newAgent(t, "Second Till")
		r := other.join(l, biz, code)
		if r.OK || r.Error != "this device code was already used; ask for a new one" {
			t.Errorf("result %+v, want the portal's refusal unchanged", r)
		}
	})

	t.Run("an auth key the coordination server refuses, then accepts", func(t *testing.T) {
		// The device that joins with this code gets a key the coordination server refuses.
		refusedCode := l.admin(t, "/admin/codes", map[string]any{"businessId": biz, "refuseKey": true})["code"].(string)
		other := newAgent(t, "Back Till")
		r := other.join(l, biz, refusedCode)
		if !r.OK {
			t.Fatalf("join: %+v", r)
		}
		other.member(r.Membership.ID, "refusal shown", upLimit, func(m member) error {
			want := "the device code was already used or has expired; ask for a new one"
			if m.Status.Phase != "error" || m.Status.Message != want {
				return fmt.Errorf("phase %q, message %q", m.Status.Phase, m.Status.Message)
			}
			return nil
		})
		l.admin(t, "/admin/refuse", map[string]any{"siteId": siteOf(t, l, biz, "Back Till"), "refuse": false})
		other.member(r.Membership.ID, "online after the retry", upLimit, online)
	})

	t.Run("leave while the portal is down", func(t *testing.T) {
		ms, _ := first.status()
		if len(ms) != 1 {
			t.Fatalf("memberships %v", ms)
		}
		l.admin(t, "/admin/portal", map[string]any{"up": false})
		defer l.admin(t, "/admin/portal", map[string]any{"up": true})
		started := time.Now()
		r := first.adminCmd("leave", "--id", ms[0].ID)
		if !r.OK {
			t.Errorf("leave: %+v", r)
		}
		if took := time.Since(started); took > 15*time.Second {
			t.Errorf("leave took %v", took)
		}
		if ms, _ := first.status(); len(ms) != 0 {
			t.Errorf("memberships after leaving: %v", ms)
		}
	})
}

// pause switches a membership off or on through the agent's local API.
func (a *agent) pause(id string, paused bool) {
	a.t.Helper()
	body := fmt.Sprintf(`{"id": %q, "paused": %v}`, id, paused)
	req, _ := http.NewRequest("POST", "http://"+a.api+"/api/pause", strings.NewReader(body))
	req.Header.Set("X-Tarvenhold", "1")
	req.Header.Set("Content-Type", "application/json")
	res, err := http.DefaultClient.Do(req)
	if err != nil {
		a.t.Fatal(err)
	}
	res.Body.Close()
	if res.StatusCode != 200 {
		a.t.Fatalf("pause: status %d", res.StatusCode)
	}
}

// siteOf finds a device's site id in the lab's state by its name.
func siteOf(t *testing.T, l lab, biz, name string) int64 {
	t.Helper()
	for _, d := range devicesOf(t, l, biz) {
		if d.Name == name {
			return d.ID
		}
	}
	t.Fatalf("no device %q in %s", name, biz)
	return 0
}

func names(entries []os.DirEntry) []string {
	var out []string
	for _, e := range entries {
		out = append(out, e.Name())
	}
	return out
}
