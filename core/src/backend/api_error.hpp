#pragma once
// The error of a radio backend call: the HTTP clients' shared `ApiError`. The
// client sorts every failure into one of its three kinds and never retries or
// logs; the core decides what it means (`api::CoreError::from`, which finds
// `to_core_error` below).

#include "api/error.hpp"
#include "http/api_error.hpp"

namespace kestrun_broadcaster_core::backend {

using ApiError = http::ApiError;
using ErrorBody = http::ErrorBody;

}  // namespace kestrun_broadcaster_core::backend

namespace kestrun_broadcaster_core::http {

// How a failed radio backend call is reported to the core's callers. Never
// fails: an unknown status or code becomes `Backend` with the best text
// available. It stands in the error's own namespace, where
// `api::CoreError::from` looks for it; the cloud link reads the same error its
// own way and never calls it.
api::CoreError to_core_error(ApiError error);

}  // namespace kestrun_broadcaster_core::http

namespace kestrun_broadcaster_core::backend {

using http::to_core_error;

}  // namespace kestrun_broadcaster_core::backend
