#pragma once
// The local ANSI screen emulation: a byte-at-a-time state machine that draws what the
// caller is sent into an 80 x 25 ScreenImage, inside a window (rows 1-24 while the door
// runs; row 25 is the status line).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tavrin/screen_image.h"

namespace tavrin {

// What the emulation asks of the world around it.
class ScreenEvents {
 public:
  virtual ~ScreenEvents() = default;
  virtual void beep() = 0;
  // A cursor-position report, to the caller only.
  virtual void reportToCaller(std::string_view bytes) = 0;
};

class LocalScreen {
 public:
  explicit LocalScreen(ScreenEvents* events = nullptr) : events_(events) {}
  void setEvents(ScreenEvents* events) { events_ = events; }

  // The screen part of initLocalScreen: attribute 7, parse state 0, cursor hidden,
  // colourMap filled, window (-1, 1, 1, 80, 24).
  void initLocalScreen();

  void localPutChar(std::uint8_t byte);
  // Every byte in order to localPutChar (with a fast path for plain text).
  void localWrite(std::string_view text);
  void localUpdateCursor();
  void localClearWindow();
  void localScrollUp();
  void localSetWindow(std::int16_t page, std::int16_t left, std::int16_t top, std::int16_t right,
                      std::int16_t bottom);
  void reportCursorPosition(std::int16_t column, std::int16_t row);

  const ScreenImage& image() const { return image_; }
  ScreenImage& image() { return image_; }

  // Emulation state, by the names the rest of the kit uses.
  std::int16_t localAttribute = 7;
  std::int16_t ansiParseState = 0;
  std::int16_t csiValue = 0;
  std::int16_t csiDigitSeen = 0;
  std::int16_t csiCount = 0;
  std::array<std::int16_t, 11> csiParams{};
  std::int16_t cursorRow = 1;
  std::int16_t cursorColumn = 1;
  std::int16_t windowTop = 0, windowLeft = 0, windowBottom = 0, windowRight = 0;
  std::int16_t savedRow = 1, savedColumn = 1;
  std::int16_t cursorOffset = 0;
  std::int16_t rowStride = 0;
  std::uint16_t pageStart = 0;
  std::int16_t moveHardwareCursor = 0;
  std::int16_t monoAdapter = 0;
  std::array<std::int16_t, 9> colourMap{};
  std::uint16_t videoSegment = 0xB800;
  std::uint16_t crtcPort = 0x3D4;

 private:
  // The counters of the ESC [ sequence being read (mirrored in csiValue, csiDigitSeen
  // and csiCount); the parameters themselves are stored in csiParams.
  struct CsiState {
    std::int16_t value = 0, digitSeen = 0, count = 0;
  };

  bool windowUsable() const;
  void keepCursorInWindow();
  void showCursor();
  void blankRow(int row, int left, int right);
  void lineFeed();
  void advanceColumns(int count);
  void drawCharacter(std::uint8_t byte);
  void normalByte(std::uint8_t byte);
  void beep();
  void afterEscape(std::uint8_t byte);
  CsiState freshCsi();
  CsiState loadCsi() const;
  void saveCsi(const CsiState& csi);
  std::int16_t storeParameter(CsiState& csi);
  bool sequenceByte(CsiState& csi, std::uint8_t byte);
  void inSequence(std::uint8_t byte);
  std::size_t continueSequence(CsiState& csi, const std::uint8_t* bytes, std::size_t i,
                               std::size_t size);
  void finalByte(std::uint8_t byte, std::int16_t p, const CsiState& csi);
  void setAttributes(const CsiState& csi);
  template <bool kChecked>
  std::size_t fastText(const std::uint8_t* bytes, std::size_t i, std::size_t size);
  void unwindRing(int shift);
  void refreshSgrTable();
  int applySgr(int attr, int n) const;

  ScreenEvents* events_;
  bool eventFired_ = false;
  // What each SGR parameter below 64 does to the attribute (AND, then OR; 7 is the swap),
  // for the colour map and adapter it was built from.
  std::array<std::uint8_t, 64> sgrAnd_{}, sgrOr_{};
  std::array<std::int16_t, 9> sgrBuiltFor_{};
  int sgrBuiltMono_ = -1;
  ScreenImage image_;
};

}  // namespace tavrin
