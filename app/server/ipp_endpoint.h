#pragma once

// The IPP endpoint as a stage of the web server's request pipeline: POSTs carrying
// "application/ipp" are answered by the IPP service, everything else goes on untouched.
// Installed after request logging and CORS, before the error and PIN stages.

#include "ipp/ipp_printer_registry.h"
#include "ipp/ipp_request_handler.h"
#include "server/http/http_handler.h"

namespace halvex {

// A request that brings a document waits at most `maxWait` for its places before it is
// answered server-error-busy.
http::Middleware ippEndpoint(IppPrinterRegistry *registry, IppJobIntake intake,
                             std::chrono::milliseconds maxWait = IppAdmission::kDefaultWait);

} // namespace halvex
