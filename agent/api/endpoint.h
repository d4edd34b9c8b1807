// A TCP endpoint as host:port text, the IPv6 host in brackets: the form both
// ends of the local API use when the service proves who it is.
#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace tv::api {

inline std::string endpointText(const boost::asio::ip::tcp::endpoint& ep) {
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace tv::api
