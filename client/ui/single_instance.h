#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>

class QLocalServer;
class QLocalSocket;
class QLockFile;

namespace tarnwick::ui {

// One client per user (the mutex "tarnwick@@"): the first start holds the lock "tarnwick@@.lock"
// and serves the local socket "tarnwick@@", both in the user's private runtime directory. A later
// start finds the lock taken, sends "front" (come to the front) on the socket and ends. "close
// 5473" on the socket asks the running client to exit as its Exit command does; "close" with any
// other number closes the window (it hides to the tray). Main thread only.
class SingleInstance : public QObject {
  Q_OBJECT

 public:
  static constexpr int EXIT_CLOSE_WPARAM = 5473;

  // directory: where the lock and socket live; empty means the user's runtime directory.
  explicit SingleInstance(QString directory = {});
  ~SingleInstance() override;

  // True when this process is now the one client and serves the socket; false when another
  // client runs (or the lock cannot be taken, which counts the same).
  bool Acquire();

  // From now on requests are acted on. Those that came earlier (while the client was still
  // starting) wait in their sockets until then, so none is lost.
  void Serve();

  // Sends one request line to the running client; true when it was delivered.
  bool Send(const QByteArray& request);

  QString SocketPath() const;

 signals:
  // A second start asks the running client to come to the front.
  void FrontRequested();
  // "close N": the window's close request with N as its argument.
  void CloseRequested(int wparam);

 private:
  void OnNewConnection();
  void OnReadyRead(QLocalSocket* peer);

  QString directory_;
  bool serving_ = false;
  QList<QPointer<QLocalSocket>> peers_;
  std::unique_ptr<QLockFile> lock_;
  std::unique_ptr<QLocalServer> server_;
};

}  // namespace tarnwick::ui
