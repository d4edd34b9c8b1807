// Package main is the overlay node library of the agent: a small C ABI over
// tsnet, built as a static archive (-buildmode=c-archive) and linked into the
// agent. The C++ side (overlay/real_node.cpp) is its only caller.
//
// Nodes, listeners, connections and cancellation handles are named by
// numbers, never by Go pointers. The forwards' connections never reach C++:
// the node connects an overlay connection to its TCP connection of this
// machine itself (a main server's service, a branch's local client), and a
// goroutine per direction copies between them and passes half-closes through
// both ways. Only a plain dial hands a connection to C++, as a native stream
// socket of a local pair.
//
// Every text that goes back to C is allocated with malloc; the caller frees
// it with tvo_free.
//
// The archive is built without the node library's log upload, network flow
// logs and router port mapping (UPnP, NAT-PMP, PCP): build tags leave that
// code out, so no setting of the process environment is needed, and none is
// made (C++ threads read the environment while the Go runtime starts).
package main

/*
#include <stdint.h>
#include <stdlib.h>

typedef void (*tvo_log_fn)(void* user, const char* line, size_t len);

static inline void tvo_call_log(tvo_log_fn fn, void* user, const char* line, size_t len) {
	fn(user, line, len);
}
*/
import "C"

import (
	"context"
	"errors"
	"fmt"
	"strings"
	"sync"
	"time"
	"unsafe"

	"tailscale.com/logtail"
	"tailscale.com/tsnet"
)

func init() {
	// Nothing is ever uploaded, even if log upload code were linked in.
	logtail.Disable()
}

func main() {}

// handles maps the numbers that C holds to the objects behind them.
type handles[T any] struct {
	mu   sync.Mutex
	next int64
	m    map[int64]T
}

func (h *handles[T]) add(v T) int64 {
	h.mu.Lock()
	defer h.mu.Unlock()
	if h.m == nil {
		h.m = map[int64]T{}
	}
	h.next++
	h.m[h.next] = v
	return h.next
}

func (h *handles[T]) get(id int64) (T, bool) {
	h.mu.Lock()
	defer h.mu.Unlock()
	v, ok := h.m[id]
	return v, ok
}

func (h *handles[T]) take(id int64) (T, bool) {
	h.mu.Lock()
	defer h.mu.Unlock()
	v, ok := h.m[id]
	delete(h.m, id)
	return v, ok
}

var (
	nodes     handles[*node]
	listeners handles[*forwardListener]
	calls     handles[*call]
)

var errNoNode = errors.New("overlay node closed")

// A call is a cancellation handle that C++ ties to its own context: it is
// made before a blocking operation and cancelled when the context ends.
type call struct {
	ctx    context.Context
	cancel context.CancelFunc
}

//export tvo_call_new
func tvo_call_new() C.int64_t {
	ctx, cancel := context.WithCancel(context.Background())
	return C.int64_t(calls.add(&call{ctx, cancel}))
}

//export tvo_call_cancel
func tvo_call_cancel(id C.int64_t) {
	if c, ok := calls.get(int64(id)); ok {
		c.cancel()
	}
}

//export tvo_call_free
func tvo_call_free(id C.int64_t) {
	if c, ok := calls.take(int64(id)); ok {
		c.cancel()
	}
}

// callContext ends when the call is cancelled or the node closes.
func (n *node) callContext(id C.int64_t) (context.Context, context.CancelFunc) {
	ctx, cancel := context.WithCancel(n.ctx)
	if c, ok := calls.get(int64(id)); ok {
		stop := context.AfterFunc(c.ctx, cancel)
		return ctx, func() { stop(); cancel() }
	}
	return ctx, cancel
}

type node struct {
	srv    *tsnet.Server
	ctx    context.Context // ends when the node closes
	cancel context.CancelFunc

	logMu   sync.RWMutex
	logFn   C.tvo_log_fn
	logUser unsafe.Pointer // C memory, owned by the caller
	closed  bool

	connMu      sync.Mutex
	conns       map[*trackedConn]struct{} // see conns.go
	connsEnding bool                      // endConns waits for the peers
	connsClosed bool                      // the node closed: new connections are closed at once
	endMu       sync.Mutex                // one endConns at a time

	closeOnce sync.Once
}

// userLog hands one line meant for the user to C, unless the node is closed.
func (n *node) userLog(format string, args ...any) {
	line := strings.TrimRight(fmt.Sprintf(format, args...), "\n")
	n.logMu.RLock()
	defer n.logMu.RUnlock()
	if n.closed || n.logFn == nil || line == "" {
		return
	}
	b := []byte(line)
	C.tvo_call_log(n.logFn, n.logUser, (*C.char)(unsafe.Pointer(&b[0])), C.size_t(len(b)))
}

func cstr(s string) *C.char { return C.CString(s) }

func setErr(out **C.char, err error) {
	if out != nil {
		*out = cstr(err.Error())
	}
}

//export tvo_free
func tvo_free(p unsafe.Pointer) { C.free(p) }

//export tvo_node_new
func tvo_node_new(dir, hostname, authKey, controlURL *C.char, logFn C.tvo_log_fn, logUser unsafe.Pointer) C.int64_t {
	n := newNode(C.GoString(dir), C.GoString(hostname), C.GoString(authKey), C.GoString(controlURL))
	n.logFn, n.logUser = logFn, logUser
	return C.int64_t(nodes.add(n))
}

func newNode(dir, hostname, authKey, controlURL string) *node {
	ctx, cancel := context.WithCancel(context.Background())
	n := &node{ctx: ctx, cancel: cancel, conns: map[*trackedConn]struct{}{}}
	n.srv = &tsnet.Server{
		Dir:        dir,
		Hostname:   hostname,
		AuthKey:    authKey,
		ControlURL: controlURL,
		Logf:       func(string, ...any) {}, // the detailed log is dropped
		UserLogf:   n.userLog,
	}
	return n
}

func lookup(id C.int64_t) (*node, error) {
	if n, ok := nodes.get(int64(id)); ok {
		return n, nil
	}
	return nil, errNoNode
}

//export tvo_node_up
func tvo_node_up(id, callID C.int64_t) *C.char {
	n, err := lookup(id)
	if err != nil {
		return cstr(err.Error())
	}
	ctx, cancel := n.callContext(callID)
	defer cancel()
	if err := n.up(ctx); err != nil {
		return cstr(err.Error())
	}
	return nil
}

func (n *node) up(ctx context.Context) error {
	if err := n.srv.Start(); err != nil {
		return err
	}
	n.tuneStack()
	_, err := n.srv.Up(ctx)
	return err
}

//export tvo_node_addresses
func tvo_node_addresses(id C.int64_t, ipv4, ipv6 **C.char) *C.char {
	n, err := lookup(id)
	if err != nil {
		return cstr(err.Error())
	}
	v4, v6 := n.srv.TailscaleIPs()
	if !v4.IsValid() && !v6.IsValid() {
		return cstr("the node has no overlay address yet")
	}
	*ipv4, *ipv6 = cstr(addrText(v4.IsValid(), v4.String())), cstr(addrText(v6.IsValid(), v6.String()))
	return nil
}

func addrText(valid bool, s string) string {
	if !valid {
		return ""
	}
	return s
}

//export tvo_node_logout
func tvo_node_logout(id, callID C.int64_t) *C.char {
	n, err := lookup(id)
	if err != nil {
		return cstr(err.Error())
	}
	ctx, cancel := n.callContext(callID)
	defer cancel()
	if err := n.logout(ctx); err != nil {
		return cstr(err.Error())
	}
	return nil
}

func (n *node) logout(ctx context.Context) error {
	// Once logged out the node reaches no peer: the ends of its connections
	// go out first.
	n.endConns(false, nil)
	lc, err := n.srv.LocalClient()
	if err != nil {
		return err
	}
	return lc.Logout(ctx)
}

// tvo_node_close ends every pending call, listener and connection of the
// node, carried or still waiting for its other side, and lets the peers
// learn of those ends first (for up to closeGrace); no log line reaches C
// after it has returned.
//
//export tvo_node_close
func tvo_node_close(id C.int64_t) {
	if n, ok := nodes.take(int64(id)); ok {
		n.close()
	}
}

// closeLimit bounds the wait for the node library's own shutdown. With more
// connections than its outbound queue holds (those still in TIME-WAIT count)
// the library can wait for ever on the resets it sends while closing; the
// node is then left to its goroutine so that a stop never hangs.
const closeLimit = 10 * time.Second

func (n *node) close() { n.closeOnce.Do(n.closeNow) }

func (n *node) closeNow() {
	// Every connection ends first, while the node still sends their last
	// packets; the peers learn of the ends before the node goes. Pending
	// calls and listeners end with them.
	n.endConns(true, n.cancel)
	done := make(chan struct{})
	go func() {
		closeServer(n.srv)
		close(done)
	}()
	select {
	case <-done:
	case <-time.After(closeLimit):
		n.userLog("overlay: the node did not finish closing within %v; going on without it", closeLimit)
	}
	n.logMu.Lock()
	n.closed = true
	n.logMu.Unlock()
}

// closeServer closes a tsnet server; one that never started has nothing to
// close, and its Close would follow a nil pointer.
func closeServer(s *tsnet.Server) {
	defer func() { recover() }()
	s.Close()
}
