#pragma once
// libcurl, loaded the first time a request is sent. The commands that stay on this machine
// (the commit hooks' local paths, `--version`, the agents' context hooks) then never map it
// nor the score of libraries it brings (TLS, Kerberos, LDAP, SSH, IDN...), whose loading and
// set-up cost more at start-up than the rest of the program.

#include <curl/curl.h>

#include <string>

#include "tavrin/utils/expected.hpp"

namespace tavrin::api_client {

// The entry points of libcurl that the transport calls.
struct CurlLibrary {
    CURL* (*easy_init)();
    void (*easy_cleanup)(CURL*);
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    const char* (*easy_strerror)(CURLcode);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
};

// The library, loaded and globally initialised once per process (safe from several threads),
// or why it could not be: not installed, missing an entry point, or failing its initialisation.
Expected<const CurlLibrary*, std::string> curl_library();

}  // namespace tavrin::api_client
