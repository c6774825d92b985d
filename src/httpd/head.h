#pragma once
// A message head read under a limit on the whole head, for the server's
// requests and the client's replies alike.
#include <cstddef>
#include <cstdint>

#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

namespace zaro::httpd::detail {

// Reads a message's head into the parser, the whole head (start line and
// fields) held to limit bytes. Beast's own limit applies to what one read
// leaves unparsed, so a head arriving in pieces could grow past it: here
// each piece's limit is what the head has left.
template <typename Stream, typename Parser>
void readHead(Stream& s, boost::beast::flat_buffer& buf, Parser& p, std::size_t limit, boost::system::error_code& ec) {
    std::size_t used = 0;
    ec = {};
    p.eager(false);  // the head only: the body is the reader's
    for (;;) {
        if (buf.size() > 0) {
            p.header_limit(static_cast<std::uint32_t>(limit - used));
            std::size_t n = p.put(buf.data(), ec);
            buf.consume(n);
            used += n;
            if (!ec && p.is_header_done()) return;
            if (ec && ec != boost::beast::http::error::need_more) return;
            ec = {};
            if (used >= limit) {
                ec = boost::beast::http::error::header_limit;
                return;
            }
        }
        std::size_t n = s.read_some(buf.prepare(16384), ec);
        if (ec == boost::asio::error::eof) {
            if (p.got_some()) p.put_eof(ec);
            else ec = boost::beast::http::error::end_of_stream;
            return;
        }
        if (ec) return;
        buf.commit(n);
    }
}

}  // namespace zaro::httpd::detail
