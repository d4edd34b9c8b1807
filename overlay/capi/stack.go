package main

import (
	"time"

	"gvisor.dev/gvisor/pkg/tcpip"
	"gvisor.dev/gvisor/pkg/tcpip/transport/tcp"
)

// timeWait is how long the node's network stack keeps a connection that it
// closed first. The stack accepts connections through a forwarder, not a
// listening endpoint, so a new connection from the same address and port is
// dropped while the old one waits; the usual 60 s would make such a dial
// hang for all of its deadline. The peers are overlay devices whose packets
// arrive in order over one tunnel: a second is plenty for strays.
const timeWait = time.Second

// stackOptions is the part of the node's network stack that can be tuned.
type stackOptions interface {
	SetTransportProtocolOption(tcpip.TransportProtocolNumber, tcpip.SettableTransportProtocolOption) tcpip.Error
}

// tuneStack shortens TIME-WAIT on the node's network stack; it runs once the
// node has started and before it is up.
func (n *node) tuneStack() {
	sys := n.srv.Sys()
	if sys == nil {
		return
	}
	st, ok := sys.Netstack.GetOK()
	if !ok {
		return
	}
	opts, ok := st.(stackOptions)
	if !ok {
		return
	}
	tw := tcpip.TCPTimeWaitTimeoutOption(timeWait)
	if err := opts.SetTransportProtocolOption(tcp.ProtocolNumber, &tw); err != nil {
		n.userLog("overlay: shortening TIME-WAIT: %v", err)
	}
}
