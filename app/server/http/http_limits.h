#pragma once

#include <QtGlobal>

#include <chrono>

namespace halvex::http {

// What one connection may take from the server. Checked while bytes arrive.
struct HttpLimits
{
    // Request line plus header fields; more is answered 431 and the connection closed.
    qint64 maxHeaderBytes = 32 * 1024;
    // No request body may exceed this, whatever its reader allows (413 / HttpBodyTooLarge).
    qint64 maxBodyBytes = 64 * 1024 * 1024;
    // From the first byte of a request (a blank line before it counts) to the end of its header
    // block, however steadily the bytes come; then 408 and close.
    std::chrono::milliseconds headerTimeout{20000};
    // No byte from the client between requests, while a handler waits for body bytes, or no
    // progress writing the answer: the connection is closed.
    std::chrono::milliseconds idleTimeout{60000};
    // A request body must keep up, or it is cut off (the handler's read fails with 408 and the
    // connection closes): from the handler's first read it may take bodyGrace, plus one second
    // for every minBodyRate bytes that have arrived. So a client that trickles its upload cannot
    // hold a request slot for long, while one that sends at least minBodyRate bytes a second on
    // average is never cut off. Time the server itself does not read (its buffer full) is not
    // held against the client.
    std::chrono::milliseconds bodyGrace{20000};
    qint64 minBodyRate = 16 * 1024;
    // However steadily it comes, a whole body must have arrived this long after the handler
    // first read it (then 408 and close): a large body trickled at just the rate above would
    // otherwise hold its request for the best part of an hour.
    std::chrono::milliseconds bodyDeadline{120000};
    // Open connections (taken-over ones included). A newcomer beyond this takes the place of the
    // connection that has waited longest for its next request, else of the one that has spent
    // longest sending its header or body, so that slow senders cannot keep everyone else out;
    // it may take only the place of a client bigger than its own would be (or, of an idle one,
    // its own); with none it is closed.
    int maxConnections = 256;
    // Open connections from one client address, so that one client cannot take every place (a
    // browser on the station itself may hold its 50 event streams and a few requests). Beyond
    // it the client's newcomers are closed at once.
    int maxConnectionsPerClient = 64;
    // Connections the system queues for the server before it takes them.
    int listenBacklog = 256;
    // An answer given before the body was read: up to this many unread body bytes are drained to
    // keep the connection; a longer body (or one the client holds back for "100 Continue")
    // closes it instead.
    qint64 maxDrainBytes = 256 * 1024;
};

} // namespace halvex::http
