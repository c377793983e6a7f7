// The TLS server configuration, from PEM texts: every certificate of the
// chain text in order, exactly one private key, TLS 1.2 and 1.3, ALPN "h2"
// then "http/1.1", no client certificates; TLS 1.2 only with ECDHE and
// AEAD suites.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string_view>

#include "common/error.hpp"

namespace velto::http {

Result<std::shared_ptr<boost::asio::ssl::context>> make_tls_context(std::string_view cert_chain_pem,
                                                                    std::string_view private_key_pem);

// Gives `to` the session ticket keys of `from`, so that a client resumes
// on the new configuration with a ticket the old one issued.
bool share_session_ticket_keys(boost::asio::ssl::context& from, boost::asio::ssl::context& to);

}  // namespace velto::http
