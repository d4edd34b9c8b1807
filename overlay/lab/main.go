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
//	lab [-info FILE] [-env FILE] [-business NAME] [-dir DIR]
//	    [-portal-port N] [-admin-port N] [-v]
//
// Once everything listens, the lab prints one JSON object (to FILE when
// -info is given, written whole under a temporary name and then renamed):
//
//	{"control": "http://127.0.0.1:…", "portal": "https://127.0.0.1:…",
//	 "admin": "http://127.0.0.1:…", "derp": "127.0.0.1:…",
//	 "stun": "127.0.0.1:…", "caFile": "…/ca.pem"}
//
// -env FILE writes the same addresses as shell assignments (LAB_CONTROL,
// LAB_PORTAL, LAB_ADMIN, LAB_CA_FILE) for scripts. -business NAME makes a
// business at start with two device codes, one for its main server and one
// for a branch, added to both outputs ("demo" in the JSON; LAB_BUSINESS,
// LAB_SERVER_CODE and LAB_BRANCH_CODE in the shell file).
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
	"strings"
	"syscall"
)

const loopback = "127.0.0.1"

func main() {
	info := flag.String("info", "", "write the addresses as JSON to this file (default: standard output)")
	envFile := flag.String("env", "", "also write the addresses as shell assignments to this file")
	businessName := flag.String("business", "", "make a business of this name with a main-server and a branch code")
	dir := flag.String("dir", "", "folder for the CA certificate (default: a new temporary folder)")
	portalPort := flag.Int("portal-port", 0, "port of the stand-in portal (default: any free port)")
	adminPort := flag.Int("admin-port", 0, "port of the admin interface (default: any free port)")
	verbose := flag.Bool("v", false, "log the coordination server's and relay's details")
	flag.Parse()
	log.SetFlags(log.Ltime)
	log.SetPrefix("lab: ")

	if err := run(options{*info, *envFile, *businessName, *dir, *portalPort, *adminPort, *verbose}); err != nil {
		log.Fatal(err)
	}
}

type options struct {
	infoFile, envFile, business, dir string
	portalPort, adminPort            int
	verbose                          bool
}

type addresses struct {
	Control string `json:"control"`
	Portal  string `json:"portal"`
	Admin   string `json:"admin"`
	DERP    string `json:"derp"`
	STUN    string `json:"stun"`
	CAFile  string `json:"caFile"`
	Demo    *demo  `json:"demo,omitempty"`
}

type demo struct {
	BusinessID string `json:"businessId"`
	ServerCode string `json:"serverCode"`
	BranchCode string `json:"branchCode"`
}

func run(o options) error {
	dir, portalPort, adminPort := o.dir, o.portalPort, o.adminPort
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

	net, err := startNetwork(o.verbose)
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

	addrs := addresses{
		Control: net.controlURL,
		Portal:  front.url(),
		Admin:   "http://" + admin.Addr,
		DERP:    net.derpAddr,
		STUN:    net.stunAddr,
		CAFile:  caFile,
	}
	if o.business != "" {
		addrs.Demo, err = makeDemo(p, o.business)
		if err != nil {
			return err
		}
	}
	out, err := json.MarshalIndent(addrs, "", "  ")
	if err != nil {
		return err
	}
	if o.envFile != "" {
		if err := writeInfo(o.envFile, shellAssignments(addrs)); err != nil {
			return err
		}
	}
	if err := writeInfo(o.infoFile, append(out, '\n')); err != nil {
		return err
	}
	log.Printf("running; portal %s, admin http://%s", front.url(), admin.Addr)
	<-ctx.Done()
	log.Printf("stopping")
	return nil
}

// makeDemo makes a business with a code for its main server and one for a branch.
func makeDemo(p *portal, name string) (*demo, error) {
	a := &adminServer{p: p}
	b, err := a.newBusiness(&businessRequest{Name: name})
	if err != nil {
		return nil, err
	}
	d := &demo{BusinessID: b["businessId"]}
	server, err := a.newCode(&codeRequest{BusinessID: d.BusinessID, Server: true})
	if err != nil {
		return nil, err
	}
	branch, err := a.newCode(&codeRequest{BusinessID: d.BusinessID})
	if err != nil {
		return nil, err
	}
	d.ServerCode, d.BranchCode = server["code"], branch["code"]
	return d, nil
}

// shellAssignments gives the addresses as lines a shell can source.
func shellAssignments(a addresses) []byte {
	vars := [][2]string{
		{"LAB_CONTROL", a.Control}, {"LAB_PORTAL", a.Portal}, {"LAB_ADMIN", a.Admin}, {"LAB_CA_FILE", a.CAFile},
	}
	if a.Demo != nil {
		vars = append(vars, [][2]string{
			{"LAB_BUSINESS", a.Demo.BusinessID}, {"LAB_SERVER_CODE", a.Demo.ServerCode}, {"LAB_BRANCH_CODE", a.Demo.BranchCode},
		}...)
	}
	var sb strings.Builder
	for _, v := range vars {
		sb.WriteString(v[0] + "='" + strings.ReplaceAll(v[1], "'", `'\''`) + "'\n")
	}
	return []byte(sb.String())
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
