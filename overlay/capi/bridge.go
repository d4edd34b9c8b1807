package main

import (
	"io"
	"net"
	"sync"
)

// halfCloser is a connection whose sending side can be shut on its own.
type halfCloser interface {
	CloseWrite() error
}

// A bridge copies between two connections that its node tracks, each
// direction on a goroutine of its own: an overlay connection and a TCP
// connection of this machine (or the Go end of a socket pair whose other end
// C++ holds).
type bridge struct {
	a, b io.ReadWriteCloser
	once sync.Once
}

func (b *bridge) abort() {
	b.once.Do(func() {
		b.a.Close()
		b.b.Close()
	})
}

// splice carries a and b both ways until both directions have ended, or
// until the node closes. It fails (and ends both) only when the node is
// closing or has closed. Connections that the node does not track yet are
// tracked from here on.
func (n *node) splice(a, b net.Conn) error {
	ta, errA := n.track(a)
	tb, errB := n.track(b)
	if errA != nil || errB != nil { // the node is closing
		for _, t := range []*trackedConn{ta, tb} {
			if t != nil {
				t.Close()
			}
		}
		return errNoNode
	}
	br := &bridge{a: ta, b: tb}
	var wg sync.WaitGroup
	wg.Add(2)
	go br.copyHalf(&wg, br.a, br.b)
	go br.copyHalf(&wg, br.b, br.a)
	go func() {
		wg.Wait()
		br.abort()
	}()
	return nil
}

// carry hands an overlay connection to C++ as a native socket handle.
func (n *node) carry(overlay net.Conn) (int64, error) {
	handle, local, err := socketPair()
	if err != nil {
		overlay.Close()
		return -1, err
	}
	if err := n.splice(overlay, local); err != nil {
		closeHandle(handle)
		return -1, err
	}
	return handle, nil
}

// copyHalf copies one direction. At the end of the stream it shuts the
// destination's sending side, so the other direction can still finish; after
// an error both connections are closed.
func (b *bridge) copyHalf(wg *sync.WaitGroup, dst, src io.ReadWriteCloser) {
	defer wg.Done()
	if _, err := io.Copy(dst, src); err != nil {
		b.abort()
		return
	}
	if hc, ok := dst.(halfCloser); ok {
		if hc.CloseWrite() == nil {
			return
		}
	}
	b.abort()
}
