package main

import (
	"context"
	"crypto/tls"
	"fmt"
	"log"
	"net"
	"net/http"
	"net/http/httptest"
	"strconv"

	"tailscale.com/derp/derpserver"
	"tailscale.com/net/stunserver"
	"tailscale.com/tailcfg"
	"tailscale.com/tstest/integration/testcontrol"
	"tailscale.com/types/key"
	"tailscale.com/types/logger"
)

// network is the overlay network's own side: coordination, relay and STUN.
type network struct {
	control    *testcontrol.Server
	controlURL string
	derpAddr   string
	stunAddr   string
	closers    []func()
}

func (n *network) close() {
	for i := len(n.closers) - 1; i >= 0; i-- {
		n.closers[i]()
	}
}

func startNetwork(verbose bool) (_ *network, err error) {
	logf := logger.Discard
	if verbose {
		logf = log.Printf
	}
	n := &network{}
	defer func() {
		if err != nil {
			n.close()
		}
	}()

	stunCtx, stopSTUN := context.WithCancel(context.Background())
	n.closers = append(n.closers, stopSTUN)
	stun := stunserver.New(stunCtx)
	if err := stun.Listen(net.JoinHostPort(loopback, "0")); err != nil {
		return nil, fmt.Errorf("starting STUN: %w", err)
	}
	go stun.Serve()
	n.stunAddr = stun.LocalAddr().String()
	stunPort := stun.LocalAddr().(*net.UDPAddr).Port

	d := derpserver.New(key.NewNode(), logf)
	n.closers = append(n.closers, func() { d.Close() })
	dln, err := net.Listen("tcp", net.JoinHostPort(loopback, "0"))
	if err != nil {
		return nil, fmt.Errorf("starting DERP: %w", err)
	}
	derpSrv := httptest.NewUnstartedServer(derpserver.Handler(d))
	derpSrv.Listener.Close()
	derpSrv.Listener = dln
	derpSrv.Config.ErrorLog = logger.StdLogger(logf)
	derpSrv.Config.TLSNextProto = map[string]func(*http.Server, *tls.Conn, http.Handler){}
	derpSrv.StartTLS()
	n.closers = append(n.closers, derpSrv.Close)
	n.derpAddr = dln.Addr().String()
	derpPort := dln.Addr().(*net.TCPAddr).Port

	derpMap := &tailcfg.DERPMap{
		Regions: map[int]*tailcfg.DERPRegion{
			1: {
				RegionID:   1,
				RegionCode: "lab",
				RegionName: "Lab",
				Nodes: []*tailcfg.DERPNode{{
					Name:             "lab1",
					RegionID:         1,
					HostName:         loopback,
					IPv4:             loopback,
					IPv6:             "none",
					STUNPort:         stunPort,
					DERPPort:         derpPort,
					InsecureForTests: true,
					STUNTestIP:       loopback,
				}},
			},
		},
	}

	cln, err := net.Listen("tcp", net.JoinHostPort(loopback, "0"))
	if err != nil {
		return nil, fmt.Errorf("starting the coordination server: %w", err)
	}
	n.controlURL = "http://" + net.JoinHostPort(loopback, strconv.Itoa(cln.Addr().(*net.TCPAddr).Port))
	n.control = &testcontrol.Server{
		Logf:             logf,
		DERPMap:          derpMap,
		AllNodesSameUser: true,
		AllOnline:        true,
		ExplicitBaseURL:  n.controlURL,
	}
	csrv := &http.Server{Handler: n.control, ErrorLog: logger.StdLogger(logf)}
	go csrv.Serve(cln)
	n.closers = append(n.closers, func() { csrv.Close() })
	return n, nil
}
