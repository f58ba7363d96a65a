/*
 * Hands out the run's first password-store notice exactly once; once it has been taken, later
 * notes are dropped and later takes return empty.
 */
#include "client/app/credentials.h"

namespace tarnwick::app {

std::string CredentialStore::TakeNotice() {
  if (noticeGiven_ || notice_.empty()) return {};
  noticeGiven_ = true;
  return std::move(notice_);
}

void CredentialStore::Note(std::string text) {
  if (noticeGiven_ || !notice_.empty()) return;
  notice_ = std::move(text);
}

}  // namespace tarnwick::app
