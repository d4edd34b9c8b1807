package main

import (
	"errors"
	"net/http"
	"testing"

	"tailscale.com/types/key"
)

func labBusiness(t *testing.T, p *portal) (a *adminServer, id string) {
	t.Helper()
	a = &adminServer{p: p}
	b, err := a.newBusiness(&businessRequest{Name: "Acme"})
	if err != nil {
		t.Fatal(err)
	}
	return a, b["businessId"]
}

func newCode(t *testing.T, a *adminServer, id string, server bool) string {
	t.Helper()
	c, err := a.newCode(&codeRequest{BusinessID: id, Server: server})
	if err != nil {
		t.Fatal(err)
	}
	return c["code"]
}

func status(err error) int {
	var pe *portalError
	if errors.As(err, &pe) {
		return pe.status
	}
	return 0
}

func TestJoinGivesRolesAndRefusesCodesOnce(t *testing.T) {
	p := newPortal("http://control")
	a, id := labBusiness(t, p)
	first, second := newCode(t, a, id, false), newCode(t, a, id, false)

	srv, err := p.join(&joinRequest{BusinessID: id, Code: first, DeviceName: "Office"})
	if err != nil || srv.Role != "server" || srv.AuthKey == "" || srv.LoginServer != "http://control" || srv.SiteID == 0 {
		t.Fatalf("first device: %+v, %v", srv, err)
	}
	// Codes match without regard to case and dashes; the second device is a branch.
	br, err := p.join(&joinRequest{BusinessID: id, Code: " " + normalCode(second) + " "})
	if err != nil || br.Role != "branch" || br.AuthKey == srv.AuthKey {
		t.Fatalf("second device: %+v, %v", br, err)
	}

	for _, c := range []struct {
		name       string
		req        joinRequest
		wantStatus int
	}{
		{"code used again", joinRequest{BusinessID: id, Code: first}, http.StatusForbidden},
		{"unknown code", joinRequest{BusinessID: id, Code: "NOPE-NOPE"}, http.StatusForbidden},
		{"unknown business", joinRequest{BusinessID: "nobody", Code: second}, http.StatusNotFound},
	} {
		if _, err := p.join(&c.req); status(err) != c.wantStatus {
			t.Errorf("%s: %v (status %d), want status %d", c.name, err, status(err), c.wantStatus)
		}
	}

	// A code marked so gives its device a key the coordination server refuses.
	refusedCode, _ := a.newCode(&codeRequest{BusinessID: id, RefuseKey: true})
	r, err := p.join(&joinRequest{BusinessID: id, Code: refusedCode["code"]})
	if err != nil || p.checkAuthKey(r.AuthKey, key.NewNode().Public()) == "" {
		t.Errorf("a refused key is accepted: %+v, %v", r, err)
	}

	// A code marked so makes its device the main server.
	moved, err := p.join(&joinRequest{BusinessID: id, Code: newCode(t, a, id, true)})
	if err != nil || moved.Role != "server" {
		t.Fatalf("marked code: %+v, %v", moved, err)
	}
}

func TestHeartbeatCarriesTheServerAsItReportsAndRemoval(t *testing.T) {
	p := newPortal("http://control")
	a, id := labBusiness(t, p)
	srv, _ := p.join(&joinRequest{BusinessID: id, Code: newCode(t, a, id, false), DeviceName: "Office"})
	br, _ := p.join(&joinRequest{BusinessID: id, Code: newCode(t, a, id, false), DeviceName: "Shop"})

	if _, err := p.heartbeat(&heartbeatRequest{SiteID: srv.SiteID, Secret: srv.AgentSecret, IP: "100.64.0.1", Online: true}); err != nil {
		t.Fatal(err)
	}
	got, err := p.heartbeat(&heartbeatRequest{SiteID: br.SiteID, Secret: br.AgentSecret, IP: "100.64.0.2", Online: true})
	if err != nil {
		t.Fatal(err)
	}
	c := got.Config
	if c.ServerAddress != "100.64.0.1" || c.ServerName != "Office" || !c.ServerOnline || len(c.Ports) != 1 || c.Ports[0] != 3389 {
		t.Errorf("config = %+v", c)
	}
	if len(c.Machines) != 2 || c.Machines[0].You || !c.Machines[1].You || c.Machines[0].Role != "server" {
		t.Errorf("machines = %+v", c.Machines)
	}

	// Switched off by the portal: paused in the list, the server offline.
	off := true
	a.device(&deviceChange{SiteID: srv.SiteID, Off: &off})
	got, _ = p.heartbeat(&heartbeatRequest{SiteID: br.SiteID, Secret: br.AgentSecret, Online: true})
	if got.Config.ServerOnline || !got.Config.Machines[0].Paused {
		t.Errorf("after switching off: %+v", got.Config)
	}

	if _, err := p.heartbeat(&heartbeatRequest{SiteID: br.SiteID, Secret: "wrong"}); status(err) != http.StatusUnauthorized {
		t.Errorf("wrong secret: %v", err)
	}
	a.device(&deviceChange{SiteID: br.SiteID, Remove: true})
	if _, err := p.heartbeat(&heartbeatRequest{SiteID: br.SiteID, Secret: br.AgentSecret}); status(err) != http.StatusGone {
		t.Errorf("removed device: %v", err)
	}
}

func TestAuthKeysAreOneTimeAndRefusable(t *testing.T) {
	p := newPortal("http://control")
	a := &adminServer{p: p}
	k, _ := a.newAuthKey(&empty{})
	refused, _ := a.newAuthKey(&empty{})
	a.refuse(&refuseRequest{AuthKey: refused["authKey"], Refuse: true})
	node, other := key.NewNode().Public(), key.NewNode().Public()

	for _, c := range []struct {
		name, key string
		node      key.NodePublic
		want      string
	}{
		{"fresh key", k["authKey"], node, ""},
		{"same node again", k["authKey"], node, ""},
		{"known node renewing without a key", "", node, ""},
		{"another node with a used key", k["authKey"], other, "authkey already used"},
		{"unknown key", "tskey-lab-0", other, "invalid key: unable to validate API key"},
		{"refused key", refused["authKey"], other, "invalid key: this auth key was refused by the lab"},
		{"no key, unknown node", "", other, "invalid key: an auth key is required"},
	} {
		if got := p.checkAuthKey(c.key, c.node); got != c.want {
			t.Errorf("%s: %q, want %q", c.name, got, c.want)
		}
	}
}

func TestAMainServerOfAnotherBusinessIsRefusedBeforeAnythingIsRegistered(t *testing.T) {
	p := newPortal("http://control")
	a, acme := labBusiness(t, p)
	newBusiness := func(name string) string {
		b, err := a.newBusiness(&businessRequest{Name: name})
		if err != nil {
			t.Fatal(err)
		}
		return b["businessId"]
	}
	birch, cedar := newBusiness("Birch Garage"), newBusiness("Cedar Cafe")
	office, err := p.join(&joinRequest{BusinessID: birch, Code: newCode(t, a, birch, false), DeviceName: "Birch Office"})
	if err != nil || office.Role != "server" {
		t.Fatalf("Birch's main server: %+v, %v", office, err)
	}
	// The portal names its own business as it knows it.
	of := &mainServerOf{BusinessID: acme, BusinessName: "Acme as the PC saved it"}
	serverCode, cedarCode := newCode(t, a, birch, true), newCode(t, a, cedar, false)
	refusal := func(a, b string) string {
		return "This PC is already the main server of " + a + ". One PC can be the main server of one business; " +
			"use another PC for " + b + ", or leave " + a + " on this PC first."
	}
	for _, c := range []struct {
		name string
		req  joinRequest
		want string
	}{
		{"a main-server code", joinRequest{BusinessID: birch, Code: serverCode, MainServerOf: of}, refusal("Acme", "Birch Garage")},
		{"the first device of a business", joinRequest{BusinessID: cedar, Code: cedarCode, MainServerOf: of},
			refusal("Acme", "Cedar Cafe")},
		{"a business this portal doesn't know", joinRequest{BusinessID: birch, Code: serverCode,
			MainServerOf: &mainServerOf{BusinessID: "ELSEWHERE", BusinessName: "Elm Books"}}, refusal("Elm Books", "Birch Garage")},
	} {
		sites, last := len(p.sites), p.lastSite
		_, err := p.join(&c.req)
		if status(err) != http.StatusConflict || err.Error() != c.want {
			t.Errorf("%s: %v (status %d), want 409 %q", c.name, err, status(err), c.want)
		}
		if len(p.sites) != sites || p.lastSite != last {
			t.Errorf("%s: a device was registered", c.name)
		}
	}
	if p.sites[office.SiteID].Role != "server" {
		t.Errorf("Birch's main server was demoted")
	}

	// As a branch the PC joins; the refused codes were not spent.
	if br, err := p.join(&joinRequest{BusinessID: birch, Code: newCode(t, a, birch, false), MainServerOf: of}); err != nil || br.Role != "branch" {
		t.Errorf("as a branch: %+v, %v", br, err)
	}
	if moved, err := p.join(&joinRequest{BusinessID: birch, Code: serverCode}); err != nil || moved.Role != "server" {
		t.Errorf("the main-server code used by another PC: %+v, %v", moved, err)
	}
	// A portal that predates the field registers the PC as the main server.
	a.olderPortal(&olderPortalRequest{On: true})
	if r, err := p.join(&joinRequest{BusinessID: cedar, Code: cedarCode, MainServerOf: of}); err != nil || r.Role != "server" {
		t.Errorf("older portal: %+v, %v", r, err)
	}
}
