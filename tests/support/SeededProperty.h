#pragma once

// A rapidcheck property played under GoogleTest with parameters of the test's own: a fixed
// number of cases (and seed) unless RC_PARAMS names them, and a failure that says how to play
// its cases again.

#include <QByteArray>
#include <QtGlobal>

#include <rapidcheck.h>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

namespace kv::test {

// The configured parameters, with `maxSuccess` cases unless RC_PARAMS names "max_success".
inline rc::detail::TestParams propertyParams(int maxSuccess)
{
    rc::detail::TestParams params = rc::detail::configuration().testParams;
    if (!qgetenv("RC_PARAMS").contains("max_success"))
        params.maxSuccess = maxSuccess;
    return params;
}

// Plays `property` (a callable of rapidcheck's) as `id`; a failure fails the GoogleTest case
// with rapidcheck's words, what `more` says once the cases are played, and the seed that
// plays them again.
template <typename Property>
void checkProperty(const std::string &id, Property &&property, const rc::detail::TestParams &params,
                   const std::function<std::string()> &more = {})
{
    rc::detail::TestMetadata metadata;
    metadata.id = id;
    metadata.description = id;
    const auto result = rc::detail::checkProperty(rc::detail::toProperty(std::forward<Property>(property)), metadata, params);
    if (!result.template is<rc::detail::SuccessResult>()) {
        std::ostringstream text;
        rc::detail::printResultMessage(result, text);
        FAIL() << text.str() << (more ? more() : std::string()) << "\nplay these cases again with RC_PARAMS=\"seed=" << params.seed << "\"";
    }
}

} // namespace kv::test
