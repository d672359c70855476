#include "storage/work_files.h"

#include <utility>

#include "base/strings.h"
#include "oss/checkpoint.h"
#include "platform/filesystem.h"
#include "storage/local_path.h"
#include "storage/windows_names.h"

namespace varnok::storage {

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
