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

// The parameters `asked` (RC_PARAMS's words) names over the configured ones, with `maxSuccess`
// cases unless it names "max_success".
inline rc::detail::TestParams propertyParams(int maxSuccess, const QByteArray &asked)
{
    rc::detail::TestParams params =
        rc::detail::configFromString(asked.toStdString(), rc::detail::configuration()).testParams;
    if (!asked.contains("max_success"))
        params.maxSuccess = maxSuccess;
    return params;
}

// The configured parameters, with `maxSuccess` cases unless RC_PARAMS names "max_success".
inline rc::detail::TestParams propertyParams(int maxSuccess)
{
    return propertyParams(maxSuccess, qgetenv("RC_PARAMS"));
}

// RC_PARAMS's words that play the same cases as `params` again. rapidcheck draws each case at a
// size spread over the cases it is to play, so the seed alone, played at another count or
// largest size, draws other cases from the second one on.
inline std::string replayParams(const rc::detail::TestParams &params)
{
    return "seed=" + std::to_string(params.seed) + " max_success=" + std::to_string(params.maxSuccess)
           + " max_size=" + std::to_string(params.maxSize);
}

// Plays `property` (a callable of rapidcheck's) as `id`; a failure fails the GoogleTest case
// with rapidcheck's words, what `more` says once the cases are played, and the parameters that
// play them again. `listener`, when given, hears the cases in place of rapidcheck's own, which
// keeps every failure to print again as the process ends (unwanted of a property failed on
// purpose).
template <typename Property>
void checkProperty(const std::string &id, Property &&property, const rc::detail::TestParams &params,
                   const std::function<std::string()> &more = {}, rc::detail::TestListener *listener = nullptr)
{
    rc::detail::TestMetadata metadata;
    metadata.id = id;
    metadata.description = id;
    auto played = rc::detail::toProperty(std::forward<Property>(property));
    const auto result = listener ? rc::detail::checkProperty(played, metadata, params, *listener)
                                 : rc::detail::checkProperty(played, metadata, params);
    if (!result.template is<rc::detail::SuccessResult>()) {
        std::ostringstream text;
        rc::detail::printResultMessage(result, text);
        FAIL() << text.str() << (more ? more() : std::string()) << "\nplay these cases again with RC_PARAMS=\""
               << replayParams(params) << "\"";
    }
}

} // namespace kv::test
