// Overlay nodes of the node library linked into this program (the Go
// archive built from overlay/capi).
#pragma once

#include <memory>

#include "base/error.h"
#include "overlay/node.h"

namespace tv::overlay {

// Makes one node; nothing is started until up().
Result<std::unique_ptr<Node>> makeRealNode(NodeOptions options);

// The factory the agent's engine uses for its real nodes.
NodeFactory realNodeFactory();

}  // namespace tv::overlay
