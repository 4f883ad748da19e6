// The session's names for the library's one URL type (url/url.h).
#pragma once

#include "url/url.h"

namespace tarnwick::net {

using url::default_port;
using url::form_urlencode;
using url::percent_decode;
using url::redact_url_credentials;
using url::Url;
using url::UrlResult;

}  // namespace tarnwick::net
