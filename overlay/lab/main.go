// Command lab runs a small overlay network on loopback for tests and the
// demo: a coordination server, a DERP relay with its STUN server, and a
// stand-in portal over HTTPS with a CA of its own. A plain-HTTP admin
// interface on 127.0.0.1 lets tests shape the portal's businesses.
//
// Everything binds 127.0.0.1 only. Run it, and the nodes that use it, inside
// a private network namespace (scripts/in-lab does that).
//
// Usage:
//
//	lab [-info FILE] [-dir DIR] [-portal-port N] [-admin-port N] [-v]
//
// Once everything listens, the lab prints one JSON object (to FILE when
// -info is given, written whole under a temporary name and then renamed):
//
//	{"control": "http://127.0.0.1:…", "portal": "https://127.0.0.1:…",
//	 "admin": "http://127.0.0.1:…", "derp": "127.0.0.1:…",
//	 "stun": "127.0.0.1:…", "caFile": "…/ca.pem"}
//
// It runs until it gets SIGINT or SIGTERM.
package main

import (
	"context"
	"encoding/json"
	"flag"
	"fmt"
	"log"
	"os"
	"os/signal"
	"path/filepath"
	"syscall"
)

const loopback = "127.0.0.1"

func main() {
	info := flag.String("info", "", "write the addresses as JSON to this file (default: standard output)")
	dir := flag.String("dir", "", "folder for the CA certificate (default: a new temporary folder)")
	portalPort := flag.Int("portal-port", 0, "port of the stand-in portal (default: any free port)")
	adminPort := flag.Int("admin-port", 0, "port of the admin interface (default: any free port)")
	verbose := flag.Bool("v", false, "log the coordination server's and relay's details")
	flag.Parse()
	log.SetFlags(log.Ltime)
	log.SetPrefix("lab: ")

	if err := run(*info, *dir, *portalPort, *adminPort, *verbose); err != nil {
		log.Fatal(err)
	}
}

type addresses struct {
	Control string `json:"control"`
	Portal  string `json:"portal"`
	Admin   string `json:"admin"`
	DERP    string `json:"derp"`
	STUN    string `json:"stun"`
	CAFile  string `json:"caFile"`
}

func run(infoFile, dir string, portalPort, adminPort int, verbose bool) error {
	ctx, stop := signal.NotifyContext(context.Background(), os.Interrupt, syscall.SIGTERM)
	defer stop()

	if dir == "" {
		d, err := os.MkdirTemp("", "tarvenhold-lab-")
		if err != nil {
			return err
		}
		defer os.RemoveAll(d)
		dir = d
	}
	ca, err := newCA()
	if err != nil {
		return fmt.Errorf("making the test CA: %w", err)
	}
	caFile := filepath.Join(dir, "ca.pem")
	if err := os.WriteFile(caFile, ca.certPEM, 0o644); err != nil {
		return fmt.Errorf("writing the test CA: %w", err)
	}

	net, err := startNetwork(verbose)
	if err != nil {
		return err
	}
	defer net.close()

	p := newPortal(net.controlURL)
	net.control.CheckAuthKey = p.checkAuthKey
	front, err := startPortal(p, ca, portalPort)
	if err != nil {
		return err
	}
	defer front.close()
	admin, err := startAdmin(p, front, adminPort)
	if err != nil {
		return err
	}
	defer admin.Close()

	out, err := json.MarshalIndent(addresses{
		Control: net.controlURL,
		Portal:  front.url(),
		Admin:   "http://" + admin.Addr,
		DERP:    net.derpAddr,
		STUN:    net.stunAddr,
		CAFile:  caFile,
	}, "", "  ")
	if err != nil {
		return err
	}
	if err := writeInfo(infoFile, append(out, '\n')); err != nil {
		return err
	}
	log.Printf("running; portal %s, admin http://%s", front.url(), admin.Addr)
	<-ctx.Done()
	log.Printf("stopping")
	return nil
}

// writeInfo writes the addresses whole, so a reader never sees half of them.
func writeInfo(file string, data []byte) error {
	if file == "" {
		_, err := os.Stdout.Write(data)
		return err
	}
	tmp := file + ".tmp"
	if err := os.WriteFile(tmp, data, 0o644); err != nil {
		return fmt.Errorf("writing %s: %w", file, err)
	}
	return os.Rename(tmp, file)
}
