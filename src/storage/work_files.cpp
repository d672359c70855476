#include "storage/work_files.h"

#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/strings.h"
#include "oss/checkpoint.h"
#include "platform/filesystem.h"
#include "storage/local_path.h"
#include "storage/windows_names.h"

namespace varnok::storage {
namespace {

// Set by the build: 1 when built for Windows, where "\\" also separates the
// elements of a local path.
constexpr bool kWindowsSeparators = VARNOK_WINDOWS_NAMES;

}  // namespace

bool LocalNames::add(std::string_view path) { return keys_.insert(key(path)).second; }

bool LocalNames::contains(std::string_view path) const { return keys_.contains(key(path)); }

std::string LocalNames::key(std::string_view path) const {
  return rules_ == NameRules::Windows ? foldNameCase(path) : std::string(path);
}

FilePlan planFiles(const std::string& downloadDir, const std::string& prefix,
                   const std::vector<oss::ObjectSummary>& objects, NameRules rules) {
  bool prefixNamesObject = false;
  if (!prefix.empty() && !endsWith(prefix, "/")) {
    for (const oss::ObjectSummary& object : objects) prefixNamesObject |= object.key == prefix;
  }
  // Two keys can come to one local file: "x" and "/x", or on Windows
  // "Report.csv" and "report.CSV". The first in listing order keeps the
  // place; a later one would overwrite it and still count as downloaded.
  FilePlan plan;
  plan.localPaths = LocalNames(rules);
  for (const oss::ObjectSummary& object : objects) {
    if (prefixNamesObject && object.key != prefix) continue;
    if (endsWith(object.key, "/")) continue;  // folder marker
    std::optional<LocalPath> local = localPathFor(downloadDir, prefix, object.key, rules);
    if (!local) {
      plan.leftOut.emplace_back(object.key, LeftOut::UnsafePath);
      continue;
    }
    if (!plan.localPaths.add(local->path)) {
      plan.leftOut.emplace_back(object.key, LeftOut::SameLocalPath);
      continue;
    }
    if (local->renamed) plan.renamed.emplace_back(object.key, local->path);
    plan.files.push_back(PlannedFile{FileInfo{object.key, object.size, object.storageClass},
                                     std::move(local->path)});
  }
  return plan;
}

namespace {

// Whether `element` has the form of a generated 8.3 short name: at most eight
// characters, a "~", and at most one "." before at most three more.
bool looksLikeShortName(std::string_view element) {
  if (element.find('~') == std::string_view::npos) return false;
  const size_t dot = element.find('.');
  const std::string_view base = element.substr(0, dot);
  if (base.empty() || base.size() > 8) return false;
  if (dot == std::string_view::npos) return true;
  const std::string_view ext = element.substr(dot + 1);
  return !ext.empty() && ext.size() <= 3 && ext.find('.') == std::string_view::npos;
}

bool isSeparator(char c, NameRules rules) {
  return c == '/' || (rules == NameRules::Windows && kWindowsSeparators && c == '\\');
}

}  // namespace

void leaveOutShortNameAliases(platform::FileSystem& fileSystem, const std::string& downloadDir,
                              FilePlan& plan, NameRules rules) {
  // The folder as local paths begin with it, ending in a separator.
  std::string base = joinPath(downloadDir, "x");
  base.pop_back();
  // What each looked-up path turned out to be: empty when its name is exact.
  std::unordered_map<std::string, std::string> looked;
  auto sameName = [rules](std::string_view a, std::string_view b) {
    return rules == NameRules::Windows ? foldNameCase(a) == foldNameCase(b) : a == b;
  };
  std::vector<PlannedFile> kept;
  kept.reserve(plan.files.size());
  for (PlannedFile& planned : plan.files) {
    const std::string& path = planned.localPath;
    std::optional<LeftOut> why;
    if (startsWith(path, base)) {
      size_t start = base.size();
      while (!why && start < path.size()) {
        size_t end = start;
        while (end < path.size() && !isSeparator(path[end], rules)) ++end;
        const std::string_view element = std::string_view(path).substr(start, end - start);
        if (looksLikeShortName(element)) {
          const std::string upTo = path.substr(0, end);
          auto found = looked.find(upTo);
          if (found == looked.end()) {
            std::string listed = fileSystem.entryName(upTo);
            if (sameName(listed, element)) listed.clear();
            found = looked.emplace(upTo, std::move(listed)).first;
          }
          if (!found->second.empty()) {
            const bool checkpoint =
                start == base.size() && sameName(found->second, kCheckpointFolderName);
            why = checkpoint ? LeftOut::UnsafePath : LeftOut::ShortNameOfAnother;
          }
        }
        start = end + 1;
      }
    }
    if (why) {
      plan.leftOut.emplace_back(planned.info.Key, *why);
      std::erase_if(plan.renamed, [&](const auto& renamed) { return renamed.first == planned.info.Key; });
    } else {
      kept.push_back(std::move(planned));
    }
  }
  plan.files = std::move(kept);
}

void reportPlanNotices(const FilePlan& plan, DownloadObserver& observer) {
  for (const auto& [key, why] : plan.leftOut) observer.keyLeftOut(key, why);
  for (const auto& [key, localPath] : plan.renamed) observer.keyRenamed(key, localPath);
}

std::string workPathFor(const std::string& localPath, const LocalNames& reserved) {
  auto isFree = [&](const std::string& temp) {
    return !reserved.contains(temp) && !reserved.contains(oss::checkpointPathFor(temp));
  };
  // The name users and earlier versions know, wherever it is free.
  std::string temp = localPath + ".temp";
  // Each listed path rules out at most one n, so the loop ends.
  for (size_t n = 1; !isFree(temp); ++n) temp = localPath + "." + std::to_string(n) + ".temp";
  return temp;
}

std::optional<Error> unstorableReason(platform::FileSystem& fileSystem,
                                      const std::string& localPath, const std::string& workPath) {
  for (const std::string& path : {localPath, workPath}) {
    if (fileSystem.pathTooLong(path)) {
      return Error(path + ": the name is too long for this system", ErrorKind::LocalIO);
    }
  }
  auto kind = fileSystem.pathKind(localPath);
  if (kind && *kind == platform::PathKind::Folder) {
    return Error(localPath + ": a folder stands where the file must be stored", ErrorKind::LocalIO);
  }
  return std::nullopt;
}

}  // namespace varnok::storage
