#include "client/ui/single_instance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>

namespace tarnwick::ui {

namespace {
const char* const kName = "tarnwick@@";
// A request is one short line; a peer that sends more is cut off.
constexpr qint64 kMaxRequest = 256;
constexpr int kSendTimeoutMs = 2000;
}  // namespace

SingleInstance::SingleInstance(QString directory) : directory_(std::move(directory)) {
  if (directory_.isEmpty())
    directory_ = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

SingleInstance::~SingleInstance() {
  if (server_) server_->close();
}

QString SingleInstance::SocketPath() const {
  return QDir(directory_).filePath(kName);
}

bool SingleInstance::Acquire() {
  if (directory_.isEmpty()) return false;
  lock_ = std::make_unique<QLockFile>(SocketPath() + ".lock");
  // A lock left by a client that died is taken over (the lock file names its process).
  lock_->setStaleLockTime(0);
  if (!lock_->tryLock(0)) {
    lock_.reset();
    return false;
  }
  // Holding the lock, any socket file here is a leftover of a client that died.
  QLocalServer::removeServer(SocketPath());
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  connect(server_.get(), &QLocalServer::newConnection, this, &SingleInstance::OnNewConnection);
  if (!server_->listen(SocketPath())) {
    // Still the one client (the lock says so), only unreachable for later starts.
    qWarning("tarnwickvpn: cannot serve %s: %s", qPrintable(SocketPath()),
             qPrintable(server_->errorString()));
  }
  return true;
}

bool SingleInstance::Send(const QByteArray& request) {
  QLocalSocket socket;
  socket.connectToServer(SocketPath());
  if (!socket.waitForConnected(kSendTimeoutMs)) return false;
  socket.write(request + "\n");
  const bool sent = socket.waitForBytesWritten(kSendTimeoutMs);
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(kSendTimeoutMs);
  return sent;
}

void SingleInstance::Serve() {
  serving_ = true;
  const auto waiting = peers_;
  peers_.clear();
  for (const QPointer<QLocalSocket>& peer : waiting) {
    if (!peer) continue;
    OnReadyRead(peer);
    if (peer->state() == QLocalSocket::UnconnectedState) peer->deleteLater();
  }
}

void SingleInstance::OnNewConnection() {
  while (QLocalSocket* peer = server_->nextPendingConnection()) {
    if (!serving_) peers_.append(peer);
    // A peer that has gone keeps its request readable until it has been acted on.
    connect(peer, &QLocalSocket::disconnected, this, [this, peer] {
      if (serving_) peer->deleteLater();
    });
    connect(peer, &QLocalSocket::readyRead, this, [this, peer] { OnReadyRead(peer); });
    if (peer->bytesAvailable() > 0) OnReadyRead(peer);
  }
}

void SingleInstance::OnReadyRead(QLocalSocket* peer) {
  if (!serving_) return;
  while (peer->canReadLine()) {
    const QByteArray line = peer->readLine(kMaxRequest).trimmed();
    if (line == "front") {
      emit FrontRequested();
    } else if (line.startsWith("close")) {
      bool ok = false;
      const int wparam = line.mid(5).trimmed().toInt(&ok);
      emit CloseRequested(ok ? wparam : 0);
    }
  }
  if (peer->bytesAvailable() > kMaxRequest) peer->abort();
}

}  // namespace tarnwick::ui
