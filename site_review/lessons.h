#pragma once
// The lessons file of a project folder, and the one line of its agent instruction file that
// sends the agent there. Both are set up once and then left alone.

#include <string>
#include <string_view>

#include "core/result.h"

namespace site_review::review {

inline constexpr const char* kNoSuchFolder = "no such folder";
inline constexpr std::string_view kLessonsName = "SITE-REVIEW-LESSONS.md";
inline constexpr std::string_view kInstructionsName = "CLAUDE.md";
inline constexpr std::string_view kRuleLine =
    "Before any site/generator work, read SITE-REVIEW-LESSONS.md and follow every rule.";

// The lessons file as it is first written.
extern const std::string_view kFirstLessons;

// sr_ensure_lessons: the lessons file made when missing (an existing one is never touched),
// and the rule line added to the instruction file when it lacks it.
core::Result<bool> sr_ensure_lessons(const std::string& folder);

}  // namespace site_review::review
