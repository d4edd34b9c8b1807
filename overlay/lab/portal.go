package main

import (
	"crypto/rand"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"io"
	"net/http"
	"strings"
	"sync"
	"time"

	"tailscale.com/types/key"
)

// A device counts as online while its last heartbeat said so and is this recent.
const onlineWindow = 90 * time.Second

// portal is the stand-in for the web service that owns businesses, their
// sites and device codes. It keeps everything in memory.
type portal struct {
	controlURL string

	mu         sync.Mutex
	businesses []*business
	sites      map[int64]*site
	lastSite   int64
	keys       map[string]*authKey
	nodeKeys   map[key.NodePublic]bool // nodes the coordination server has accepted
	refuseAll  bool
	// Joins are answered as by a portal that predates "mainServerOf" and
	// ignores it.
	ignoreMainServerOf bool
	app                appOffer
	baseURL            string // the portal's own address, for download links
}

type business struct {
	ID          string
	Name        string
	Ports       []int64
	BackupPaths []string
	codes       map[string]*deviceCode
	sites       []*site
}

type deviceCode struct {
	server    bool
	branch    bool // a branch even when the business has no main server yet
	refuseKey bool // the auth key of its device starts out refused
	used      bool
}

type site struct {
	ID       int64
	Name     string
	Role     string
	Hostname string
	Secret   string
	AuthKey  string
	biz      *business

	// What its heartbeats report.
	IP        string
	OS        string
	Version   string
	Online    bool
	Paused    bool
	Reachable *bool
	Checks    json.RawMessage
	LastSeen  time.Time

	SwitchedOff bool // by the portal's administrator
	Removed     bool
	Reports     []json.RawMessage
}

type authKey struct {
	used    bool
	nodeKey key.NodePublic
	refused bool
}

type appOffer struct {
	Version string `json:"version"`
	Windows string `json:"windows"`
	Mac     string `json:"mac"`
}

func newPortal(controlURL string) *portal {
	return &portal{
		controlURL: controlURL,
		sites:      map[int64]*site{},
		keys:       map[string]*authKey{},
		nodeKeys:   map[key.NodePublic]bool{},
	}
}

func randomHex(n int) string {
	b := make([]byte, n)
	rand.Read(b)
	return hex.EncodeToString(b)
}

// newKeyLocked issues a one-time auth key of the overlay network.
func (p *portal) newKeyLocked() string {
	k := "tskey-lab-" + randomHex(16)
	p.keys[k] = &authKey{}
	return k
}

// checkAuthKey decides about a registration at the coordination server, with
// the words of a real one so that clients can tell a refused key apart.
func (p *portal) checkAuthKey(k string, nodeKey key.NodePublic) string {
	p.mu.Lock()
	defer p.mu.Unlock()
	info := p.keys[k]
	switch {
	case info != nil && info.refused, p.refuseAll && k != "":
		return "invalid key: this auth key was refused by the lab"
	case k == "" && p.nodeKeys[nodeKey]:
		return "" // a known node renewing its registration
	case k == "":
		return "invalid key: an auth key is required"
	case info == nil:
		return "invalid key: unable to validate API key"
	case info.used && info.nodeKey != nodeKey:
		return "authkey already used"
	}
	info.used, info.nodeKey = true, nodeKey
	p.nodeKeys[nodeKey] = true
	return ""
}

func (p *portal) findBusinessLocked(id string) *business {
	for _, b := range p.businesses {
		if strings.EqualFold(b.ID, strings.TrimSpace(id)) {
			return b
		}
	}
	return nil
}

// normalCode compares codes without regard to case, spaces and dashes.
func normalCode(c string) string {
	return strings.NewReplacer(" ", "", "-", "").Replace(strings.ToUpper(strings.TrimSpace(c)))
}

// --- the agent's requests ---

type portalError struct {
	status int
	msg    string
}

func (e *portalError) Error() string { return e.msg }

func errorf(status int, format string, args ...any) error {
	return &portalError{status, fmt.Sprintf(format, args...)}
}

// handler serves one JSON request: the body decoded into In, the answer
// encoded from Out; a portalError becomes its status with {"error": …}.
func handler[In, Out any](fn func(*In) (Out, error)) http.HandlerFunc {
	return func(w http.ResponseWriter, r *http.Request) {
		var in In
		if r.Method != http.MethodGet {
			if err := json.NewDecoder(io.LimitReader(r.Body, 1<<20)).Decode(&in); err != nil {
				writeJSON(w, http.StatusBadRequest, map[string]string{"error": "bad request: " + err.Error()})
				return
			}
		}
		out, err := fn(&in)
		if err != nil {
			status := http.StatusBadRequest
			if pe, ok := err.(*portalError); ok {
				status = pe.status
			}
			writeJSON(w, status, map[string]string{"error": err.Error()})
			return
		}
		writeJSON(w, http.StatusOK, out)
	}
}

func writeJSON(w http.ResponseWriter, status int, v any) {
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(status)
	json.NewEncoder(w).Encode(v)
}

func (p *portal) routes() *http.ServeMux {
	mux := http.NewServeMux()
	mux.HandleFunc("POST /api/agent/join", handler(p.join))
	mux.HandleFunc("POST /api/agent/heartbeat", handler(p.heartbeat))
	mux.HandleFunc("POST /api/agent/leave", handler(p.leave))
	mux.HandleFunc("POST /api/agent/report", handler(p.report))
	mux.HandleFunc("GET /api/app/latest", handler(p.latest))
	return mux
}

type joinRequest struct {
	BusinessID   string        `json:"businessId"`
	Code         string        `json:"code"`
	DeviceName   string        `json:"deviceName"`
	OS           string        `json:"os"`
	Version      string        `json:"version"`
	MainServerOf *mainServerOf `json:"mainServerOf"`
}

// mainServerOf names the business of this portal that the joining PC is
// already the main server of (docs/portal-join.md).
type mainServerOf struct {
	BusinessID   string `json:"businessId"`
	BusinessName string `json:"businessName"`
}

type config struct {
	Ports         []int64   `json:"ports"`
	BackupPaths   []string  `json:"backupPaths"`
	ServerAddress string    `json:"serverAddress"`
	ServerName    string    `json:"serverName"`
	ServerOnline  bool      `json:"serverOnline"`
	Machines      []machine `json:"machines"`
}

type machine struct {
	Name   string `json:"name"`
	Role   string `json:"role"`
	Online bool   `json:"online"`
	IP     string `json:"ip"`
	OS     string `json:"os"`
	Joined bool   `json:"joined"`
	Paused bool   `json:"paused"`
	You    bool   `json:"you"`
}

type joinResponse struct {
	SiteID       int64  `json:"siteId"`
	SiteName     string `json:"siteName"`
	Role         string `json:"role"`
	Hostname     string `json:"hostname"`
	BusinessID   string `json:"businessId"`
	BusinessName string `json:"businessName"`
	LoginServer  string `json:"loginServer"`
	AuthKey      string `json:"authKey"`
	AgentSecret  string `json:"agentSecret"`
	Config       config `json:"config"`
}

func (p *portal) join(req *joinRequest) (*joinResponse, error) {
	p.mu.Lock()
	defer p.mu.Unlock()
	b := p.findBusinessLocked(req.BusinessID)
	if b == nil {
		return nil, errorf(http.StatusNotFound, "there is no business with the Business ID %s", req.BusinessID)
	}
	code := b.codes[normalCode(req.Code)]
	switch {
	case code == nil:
		return nil, errorf(http.StatusForbidden, "this device code isn't valid for %s", b.Name)
	case code.used:
		return nil, errorf(http.StatusForbidden, "this device code was already used; ask for a new one")
	}

	role := "branch"
	if code.server || (b.server() == nil && !code.branch) {
		role = "server"
	}
	// One PC is the main server of one business: refused before anything is
	// registered or the code is spent.
	if other := req.MainServerOf; role == "server" && other != nil && other.BusinessID != "" && !p.ignoreMainServerOf {
		name := other.BusinessName
		if a := p.findBusinessLocked(other.BusinessID); a != nil {
			name = a.Name
		} else if name == "" {
			name = other.BusinessID
		}
		return nil, errorf(http.StatusConflict, "This PC is already the main server of %s. One PC can be the main server "+
			"of one business; use another PC for %s, or leave %s on this PC first.", name, b.Name, name)
	}
	code.used = true
	if old := b.server(); role == "server" && old != nil {
		old.Role = "branch"
	}
	p.lastSite++
	name := strings.TrimSpace(req.DeviceName)
	if name == "" {
		name = fmt.Sprintf("PC %d", p.lastSite)
	}
	s := &site{
		ID:       p.lastSite,
		Name:     name,
		Role:     role,
		Hostname: fmt.Sprintf("%s-%d", hostLabel(b.ID), p.lastSite),
		Secret:   randomHex(24),
		AuthKey:  p.newKeyLocked(),
		biz:      b,
		OS:       req.OS,
		Version:  req.Version,
	}
	p.keys[s.AuthKey].refused = code.refuseKey
	b.sites = append(b.sites, s)
	p.sites[s.ID] = s
	return &joinResponse{
		SiteID:       s.ID,
		SiteName:     s.Name,
		Role:         s.Role,
		Hostname:     s.Hostname,
		BusinessID:   b.ID,
		BusinessName: b.Name,
		LoginServer:  p.controlURL,
		AuthKey:      s.AuthKey,
		AgentSecret:  s.Secret,
		Config:       p.configLocked(b, s),
	}, nil
}

// hostLabel keeps letters, digits and dashes of a Business ID, in lower case.
func hostLabel(id string) string {
	var sb strings.Builder
	for _, r := range strings.ToLower(id) {
		if r >= 'a' && r <= 'z' || r >= '0' && r <= '9' {
			sb.WriteRune(r)
		} else {
			sb.WriteByte('-')
		}
	}
	return strings.Trim(sb.String(), "-")
}

func (b *business) server() *site {
	for _, s := range b.sites {
		if s.Role == "server" && !s.Removed {
			return s
		}
	}
	return nil
}

func (s *site) online(now time.Time) bool {
	return s.Online && !s.Paused && !s.SwitchedOff && now.Sub(s.LastSeen) < onlineWindow
}

// configLocked is the business's configuration as device `you` sees it.
func (p *portal) configLocked(b *business, you *site) config {
	now := time.Now()
	c := config{Ports: b.Ports, BackupPaths: b.BackupPaths, Machines: []machine{}}
	if srv := b.server(); srv != nil {
		c.ServerAddress, c.ServerName, c.ServerOnline = srv.IP, srv.Name, srv.online(now)
	}
	for _, s := range b.sites {
		if s.Removed {
			continue
		}
		c.Machines = append(c.Machines, machine{
			Name:   s.Name,
			Role:   s.Role,
			Online: s.online(now),
			IP:     s.IP,
			OS:     s.OS,
			Joined: true,
			Paused: s.Paused || s.SwitchedOff,
			You:    s == you,
		})
	}
	return c
}

type heartbeatRequest struct {
	SiteID          int64           `json:"siteId"`
	Secret          string          `json:"secret"`
	IP              string          `json:"ip"`
	Version         string          `json:"version"`
	OS              string          `json:"os"`
	Online          bool            `json:"online"`
	Paused          bool            `json:"paused"`
	ServerReachable *bool           `json:"serverReachable"`
	Checks          json.RawMessage `json:"checks"`
}

type heartbeatResponse struct {
	Config config `json:"config"`
	Left   bool   `json:"left"`
}

// deviceLocked finds the device that a request proves with its secret.
func (p *portal) deviceLocked(id int64, secret string) (*site, error) {
	s := p.sites[id]
	if s == nil || s.Secret != secret {
		return nil, errorf(http.StatusUnauthorized, "this device isn't known to the portal")
	}
	if s.Removed {
		return nil, errorf(http.StatusGone, "this device was removed from %s", s.biz.Name)
	}
	return s, nil
}

func (p *portal) heartbeat(req *heartbeatRequest) (*heartbeatResponse, error) {
	p.mu.Lock()
	defer p.mu.Unlock()
	s, err := p.deviceLocked(req.SiteID, req.Secret)
	if err != nil {
		return nil, err
	}
	if req.IP != "" || !req.Online {
		s.IP = req.IP
	}
	s.Version, s.OS = req.Version, req.OS
	s.Online, s.Paused, s.Reachable = req.Online, req.Paused, req.ServerReachable
	if len(req.Checks) > 0 {
		s.Checks = req.Checks
	}
	s.LastSeen = time.Now()
	return &heartbeatResponse{Config: p.configLocked(s.biz, s)}, nil
}

type deviceRequest struct {
	SiteID int64  `json:"siteId"`
	Secret string `json:"secret"`
}

type empty struct{}

func (p *portal) leave(req *deviceRequest) (*empty, error) {
	p.mu.Lock()
	defer p.mu.Unlock()
	s, err := p.deviceLocked(req.SiteID, req.Secret)
	if err != nil {
		return nil, err
	}
	p.dropLocked(s)
	return &empty{}, nil
}

// dropLocked forgets a device that left.
func (p *portal) dropLocked(s *site) {
	delete(p.sites, s.ID)
	b := s.biz
	for i, o := range b.sites {
		if o == s {
			b.sites = append(b.sites[:i], b.sites[i+1:]...)
			break
		}
	}
}

type reportRequest struct {
	SiteID int64  `json:"siteId"`
	Secret string `json:"secret"`
}

func (p *portal) report(req *json.RawMessage) (*empty, error) {
	var who reportRequest
	if err := json.Unmarshal(*req, &who); err != nil {
		return nil, errorf(http.StatusBadRequest, "bad request: %v", err)
	}
	p.mu.Lock()
	defer p.mu.Unlock()
	s, err := p.deviceLocked(who.SiteID, who.Secret)
	if err != nil {
		return nil, err
	}
	s.Reports = append(s.Reports, *req)
	return &empty{}, nil
}

func (p *portal) latest(*empty) (*appOffer, error) {
	p.mu.Lock()
	defer p.mu.Unlock()
	if p.app.Version == "" {
		return nil, errorf(http.StatusNotFound, "no version is offered")
	}
	offer := p.app
	if offer.Windows == "" {
		offer.Windows = p.baseURL + "/download/Tarvenhold-" + offer.Version + ".exe"
	}
	return &offer, nil
}
