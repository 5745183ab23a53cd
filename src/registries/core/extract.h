#pragma once
// Loosely typed licence, repository and funding values of registry
// documents turned into the texts of the Package and Version records.
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace tarnwick::core {

// The raw licence text: a list of texts joined with " AND " (empties kept),
// a map's first non-empty "type", "name", "spdx_id" or "license", the
// non-empty texts of a list of values joined with " AND ", a text itself.
std::string extractLicenseRaw(const boost::json::value& v);
std::string extractLicenseRaw(std::span<const std::string> texts);
// The raw text normalised to an SPDX identifier; empty when it cannot be.
std::string ExtractLicense(const boost::json::value& v);
std::string ExtractLicense(std::span<const std::string> texts);
// The licence of the first "License :: " trove classifier.
std::string ExtractLicenseFromClassifiers(std::span<const std::string> classifiers);

// The first repository URL that normalises, from a text, a list, or a map's
// "url", "git" or "http".
std::string extractRepoURL(const boost::json::value& v);
std::string extractRepoURL(std::span<const std::string> texts);
std::string ExtractRepoURLWithFallback(std::initializer_list<const boost::json::value*> values);

// Whether a link label names funding ("Funding", "Sponsor", "Donate", ...).
bool IsFundingLabel(std::string_view label);
// The funding links of a label -> URL map, each once, in byte order.
std::vector<std::string> FundingLinksFromLabels(const std::map<std::string, std::string, std::less<>>& labels);
// Appends the trimmed link unless it is empty or already listed.
void AppendFundingLink(std::vector<std::string>& links, std::string_view link);

}  // namespace tarnwick::core
