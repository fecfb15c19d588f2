#pragma once
// Shared set-up of the API client tests: a temporary HOME, the loopback hosted service, and
// helpers that run a call and return what it raised or logged.

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>

#include "support/fake_service.hpp"
#include "support/temp.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/protocol/api_requests.hpp"
#include "tavrin/utils/log.hpp"

namespace tavrin::api_client::testing {

inline constexpr const char* KEY = "secret-key-123";

class ApiClientTest : public ::testing::Test {
  protected:
    void TearDown() override { set_supplemental_headers({}); }

    std::string url() const { return service.url(); }

    test::TempHome home;
    test::FakeService service;
};

// Runs `call` and returns the text of the exception of type E it raised ("" and a test failure
// when it raised nothing or something else).
template <typename E = std::exception>
std::string message_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const E& error) {
        return error.what();
    } catch (const std::exception& other) {
        ADD_FAILURE() << "raised another error: " << other.what();
        return "";
    }
    ADD_FAILURE() << "raised nothing";
    return "";
}

// Runs `call` and returns the AgentApiError it raised.
inline AgentApiError api_error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const AgentApiError& error) {
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "raised another error: " << other.what();
        return AgentApiError("", 0, "");
    }
    ADD_FAILURE() << "raised nothing";
    return AgentApiError("", 0, "");
}

// What `call` wrote to the log, DEBUG lines included.
inline std::string log_of(const std::function<void()>& call) {
    log::set_verbose(true);
    ::testing::internal::CaptureStderr();
    std::exception_ptr raised;
    try {
        call();
    } catch (...) {
        raised = std::current_exception();
    }
    std::string text = ::testing::internal::GetCapturedStderr();
    log::set_verbose(false);
    if (raised) std::rethrow_exception(raised);
    return text;
}

}  // namespace tavrin::api_client::testing
