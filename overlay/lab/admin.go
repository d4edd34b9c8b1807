package main

import (
	"encoding/json"
	"fmt"
	"net"
	"net/http"
	"sort"
	"strconv"
	"strings"
	"time"
)

// The admin interface: plain HTTP with JSON bodies, on 127.0.0.1 only.
//
//	POST /admin/businesses   {"id"?, "name", "ports"?, "backupPaths"?}  → {"businessId", "name"}
//	POST /admin/codes        {"businessId", "server"?, "branch"?, "refuseKey"?} → {"code"}
//	POST /admin/config       {"businessId", "ports"?, "backupPaths"?}   → {}
//	POST /admin/device       {"siteId", "name"?, "off"?, "remove"?}     → {}
//	POST /admin/authkeys     {}                                         → {"authKey"}
//	POST /admin/refuse       {"authKey"? | "siteId"? | "all"?, "refuse"} → {}
//	POST /admin/app          {"version", "windows"?, "mac"?}            → {}
//	POST /admin/portal       {"up"}                                     → {}
//	POST /admin/older-portal {"on"}                                     → {}
//	GET  /admin/state                                                   → every business and device
//
// A code with "server" makes its device the main server, with "branch" a
// branch even as the business's first device; with "refuseKey"
// the coordination server refuses its device's auth key until /admin/refuse
// allows it. "off" switches a device off as the portal sees it; "remove" removes it, so
// that its next heartbeat is answered with 410. "refuse" makes the
// coordination server refuse an auth key (one key, the key of a device, or
// every new registration) until it is called again with "refuse": false.
// /admin/older-portal with "on": true answers joins as a portal that predates
// "mainServerOf" does: it ignores the field and registers the device.
type adminServer struct {
	p     *portal
	front *front
}

func startAdmin(p *portal, f *front, port int) (*http.Server, error) {
	ln, err := net.Listen("tcp", net.JoinHostPort(loopback, strconv.Itoa(port)))
	if err != nil {
		return nil, fmt.Errorf("starting the admin interface: %w", err)
	}
	a := &adminServer{p, f}
	mux := http.NewServeMux()
	mux.HandleFunc("POST /admin/businesses", handler(a.newBusiness))
	mux.HandleFunc("POST /admin/codes", handler(a.newCode))
	mux.HandleFunc("POST /admin/config", handler(a.setConfig))
	mux.HandleFunc("POST /admin/device", handler(a.device))
	mux.HandleFunc("POST /admin/authkeys", handler(a.newAuthKey))
	mux.HandleFunc("POST /admin/refuse", handler(a.refuse))
	mux.HandleFunc("POST /admin/app", handler(a.offerApp))
	mux.HandleFunc("POST /admin/portal", handler(a.portalUp))
	mux.HandleFunc("POST /admin/older-portal", handler(a.olderPortal))
	mux.HandleFunc("GET /admin/state", handler(a.state))
	srv := &http.Server{Addr: ln.Addr().String(), Handler: mux, ReadHeaderTimeout: 10 * time.Second}
	go srv.Serve(ln)
	return srv, nil
}

type businessRequest struct {
	ID          string   `json:"id"`
	Name        string   `json:"name"`
	Ports       []int64  `json:"ports"`
	BackupPaths []string `json:"backupPaths"`
}

func (a *adminServer) newBusiness(req *businessRequest) (map[string]string, error) {
	p := a.p
	p.mu.Lock()
	defer p.mu.Unlock()
	if req.Name == "" {
		req.Name = "Lab Business"
	}
	if req.ID == "" {
		req.ID = fmt.Sprintf("LAB-%d", 1000+len(p.businesses)+1)
	}
	if p.findBusinessLocked(req.ID) != nil {
		return nil, errorf(http.StatusConflict, "business %s exists", req.ID)
	}
	if req.Ports == nil {
		req.Ports = []int64{3389}
	}
	if req.BackupPaths == nil {
		req.BackupPaths = []string{}
	}
	p.businesses = append(p.businesses, &business{
		ID: req.ID, Name: req.Name, Ports: req.Ports, BackupPaths: req.BackupPaths,
		codes: map[string]*deviceCode{},
	})
	return map[string]string{"businessId": req.ID, "name": req.Name}, nil
}

func (a *adminServer) business(id string) (*business, error) {
	if b := a.p.findBusinessLocked(id); b != nil {
		return b, nil
	}
	return nil, errorf(http.StatusNotFound, "no business %q", id)
}

type codeRequest struct {
	BusinessID string `json:"businessId"`
	Server     bool   `json:"server"`
	Branch     bool   `json:"branch"`
	RefuseKey  bool   `json:"refuseKey"`
}

func (a *adminServer) newCode(req *codeRequest) (map[string]string, error) {
	a.p.mu.Lock()
	defer a.p.mu.Unlock()
	b, err := a.business(req.BusinessID)
	if err != nil {
		return nil, err
	}
	raw := strings.ToUpper(randomHex(4))
	code := raw[:4] + "-" + raw[4:]
	b.codes[normalCode(code)] = &deviceCode{server: req.Server, branch: req.Branch, refuseKey: req.RefuseKey}
	return map[string]string{"code": code}, nil
}

type configRequest struct {
	BusinessID  string   `json:"businessId"`
	Ports       []int64  `json:"ports"`
	BackupPaths []string `json:"backupPaths"`
}

func (a *adminServer) setConfig(req *configRequest) (*empty, error) {
	a.p.mu.Lock()
	defer a.p.mu.Unlock()
	b, err := a.business(req.BusinessID)
	if err != nil {
		return nil, err
	}
	if req.Ports != nil {
		b.Ports = req.Ports
	}
	if req.BackupPaths != nil {
		b.BackupPaths = req.BackupPaths
	}
	return &empty{}, nil
}

type deviceChange struct {
	SiteID int64   `json:"siteId"`
	Name   *string `json:"name"`
	Off    *bool   `json:"off"`
	Remove bool    `json:"remove"`
}

func (a *adminServer) device(req *deviceChange) (*empty, error) {
	a.p.mu.Lock()
	defer a.p.mu.Unlock()
	s := a.p.sites[req.SiteID]
	if s == nil {
		return nil, errorf(http.StatusNotFound, "no device %d", req.SiteID)
	}
	if req.Name != nil {
		s.Name = *req.Name
	}
	if req.Off != nil {
		s.SwitchedOff = *req.Off
	}
	if req.Remove {
		s.Removed = true
	}
	return &empty{}, nil
}

func (a *adminServer) newAuthKey(*empty) (map[string]string, error) {
	a.p.mu.Lock()
	defer a.p.mu.Unlock()
	return map[string]string{"authKey": a.p.newKeyLocked()}, nil
}

type refuseRequest struct {
	AuthKey string `json:"authKey"`
	SiteID  int64  `json:"siteId"`
	All     bool   `json:"all"`
	Refuse  bool   `json:"refuse"`
}

func (a *adminServer) refuse(req *refuseRequest) (*empty, error) {
	p := a.p
	p.mu.Lock()
	defer p.mu.Unlock()
	if req.All {
		p.refuseAll = req.Refuse
		return &empty{}, nil
	}
	k := req.AuthKey
	if req.SiteID != 0 {
		s := p.sites[req.SiteID]
		if s == nil {
			return nil, errorf(http.StatusNotFound, "no device %d", req.SiteID)
		}
		k = s.AuthKey
	}
	info := p.keys[k]
	if info == nil {
		return nil, errorf(http.StatusNotFound, "no such auth key")
	}
	info.refused = req.Refuse
	return &empty{}, nil
}

func (a *adminServer) offerApp(req *appOffer) (*empty, error) {
	a.p.mu.Lock()
	defer a.p.mu.Unlock()
	a.p.app = *req
	return &empty{}, nil
}

type portalUpRequest struct {
	Up bool `json:"up"`
}

func (a *adminServer) portalUp(req *portalUpRequest) (*empty, error) {
	if err := a.front.setUp(req.Up); err != nil {
		return nil, errorf(http.StatusInternalServerError, "%v", err)
	}
	return &empty{}, nil
}

type olderPortalRequest struct {
	On bool `json:"on"`
}

func (a *adminServer) olderPortal(req *olderPortalRequest) (*empty, error) {
	a.p.mu.Lock()
	defer a.p.mu.Unlock()
	a.p.ignoreMainServerOf = req.On
	return &empty{}, nil
}

type siteState struct {
	*site
	BusinessID string `json:"businessId"`
	OnlineNow  bool   `json:"onlineNow"`
}

type businessState struct {
	ID          string      `json:"id"`
	Name        string      `json:"name"`
	Ports       []int64     `json:"ports"`
	BackupPaths []string    `json:"backupPaths"`
	Devices     []siteState `json:"devices"`
}

func (a *adminServer) state(*empty) (map[string]any, error) {
	p := a.p
	p.mu.Lock()
	defer p.mu.Unlock()
	now := time.Now()
	out := []businessState{}
	for _, b := range p.businesses {
		bs := businessState{ID: b.ID, Name: b.Name, Ports: b.Ports, BackupPaths: b.BackupPaths, Devices: []siteState{}}
		for _, s := range b.sites {
			bs.Devices = append(bs.Devices, siteState{s, b.ID, s.online(now)})
		}
		sort.Slice(bs.Devices, func(i, j int) bool { return bs.Devices[i].ID < bs.Devices[j].ID })
		out = append(out, bs)
	}
	// Encoded here, under the lock, so the answer is one consistent picture.
	raw, err := json.Marshal(out)
	if err != nil {
		return nil, err
	}
	return map[string]any{"businesses": json.RawMessage(raw), "refuseAll": p.refuseAll, "olderPortal": p.ignoreMainServerOf}, nil
}
