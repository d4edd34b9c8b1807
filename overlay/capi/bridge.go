package main

import (
	"io"
	"sync"
)

// halfCloser is a connection whose sending side can be shut on its own.
type halfCloser interface {
	CloseWrite() error
}

// A bridge copies between an overlay connection and the Go end of a local
// socket pair whose other end C++ holds.
type bridge struct {
	overlay, local io.ReadWriteCloser
	once           sync.Once
}

func (b *bridge) abort() {
	b.once.Do(func() {
		b.overlay.Close()
		b.local.Close()
	})
}

// carry hands the overlay connection to C++ as a native socket handle.
func (n *node) carry(overlay io.ReadWriteCloser) (int64, error) {
	handle, local, err := socketPair()
	if err != nil {
		overlay.Close()
		return -1, err
	}
	b := &bridge{overlay: overlay, local: local}
	n.connMu.Lock()
	if n.conns == nil { // the node closed meanwhile
		n.connMu.Unlock()
		b.abort()
		closeHandle(handle)
		return -1, errNoNode
	}
	n.conns[b] = struct{}{}
	n.connMu.Unlock()

	var wg sync.WaitGroup
	wg.Add(2)
	go b.copyHalf(&wg, b.local, b.overlay)
	go b.copyHalf(&wg, b.overlay, b.local)
	go func() {
		wg.Wait()
		b.abort()
		n.connMu.Lock()
		delete(n.conns, b)
		n.connMu.Unlock()
	}()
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
