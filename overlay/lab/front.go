package main

import (
	"crypto/tls"
	"fmt"
	"net"
	"net/http"
	"strconv"
	"sync"
)

// front serves the portal over HTTPS on a fixed loopback port and can be
// taken down (connections refused) and brought back on the same port.
type front struct {
	handler http.Handler
	tls     *tls.Config
	addr    string

	mu  sync.Mutex
	srv *http.Server // nil while down
}

func startPortal(p *portal, c *ca, port int) (*front, error) {
	cert, err := c.serverCert()
	if err != nil {
		return nil, fmt.Errorf("making the portal's certificate: %w", err)
	}
	f := &front{
		handler: p.routes(),
		tls:     &tls.Config{Certificates: []tls.Certificate{cert}, MinVersion: tls.VersionTLS12},
		addr:    net.JoinHostPort(loopback, strconv.Itoa(port)),
	}
	if err := f.setUp(true); err != nil {
		return nil, err
	}
	p.mu.Lock()
	p.baseURL = f.url()
	p.mu.Unlock()
	return f, nil
}

func (f *front) url() string { return "https://" + f.addr }

// setUp brings the portal up or takes it down; either is a no-op when it already is.
func (f *front) setUp(up bool) error {
	f.mu.Lock()
	defer f.mu.Unlock()
	if !up {
		if f.srv != nil {
			f.srv.Close()
			f.srv = nil
		}
		return nil
	}
	if f.srv != nil {
		return nil
	}
	ln, err := net.Listen("tcp", f.addr)
	if err != nil {
		return fmt.Errorf("starting the portal: %w", err)
	}
	f.addr = ln.Addr().String() // the port chosen on the first start is kept
	f.srv = &http.Server{Handler: f.handler, TLSConfig: f.tls}
	go f.srv.Serve(tls.NewListener(ln, f.tls))
	return nil
}

func (f *front) close() { f.setUp(false) }
