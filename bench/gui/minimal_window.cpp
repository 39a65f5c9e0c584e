// The peer of the window start-up benchmark: one window with one label.
#include <QApplication>
#include <QLabel>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QLabel label(QStringLiteral("Hallo"));
  label.show();
  return QApplication::exec();
}
