// SPDX-License-Identifier: GPL-3.0-or-later
#include "report/report_pdf.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "base/printable_text.h"
#include "report/report_table.h"

namespace {

// A4 landscape, in points: a table of twelve columns reads better across the long side.
constexpr double PAGE_WIDTH = 841.89;
constexpr double PAGE_HEIGHT = 595.28;
constexpr double MARGIN_X = 36;
constexpr double BODY_TOP = 34;
// The body ends at 549.28. The foot's rule is drawn at 555.28 and its text starts at 559.28, so
// flowing content stays clear of both.
constexpr double BODY_BOTTOM = PAGE_HEIGHT - 46;
constexpr double FOOT_Y = PAGE_HEIGHT - 36;  // top of the foot's text
constexpr double BODY_WIDTH = PAGE_WIDTH - 2 * MARGIN_X;
constexpr double CELL_PAD_X = 3;
constexpr double CELL_PAD_Y = 2.5;
// Lines of two cells that end within this of each other count as ending together.
constexpr double SLACK = 0.01;

// Column widths in REPORT_COLUMNS order; the result (with its reason) takes what is left.
constexpr double COLUMN_WIDTHS[REPORT_COLUMN_COUNT - 1] = {24, 92, 64, 40, 50, 60, 48, 78, 42, 60, 48};

// Components run from 0 to 1, as cairo_set_source_rgb takes them.
struct Colour {
  double r, g, b;
};
constexpr Colour INK{0.10, 0.10, 0.10};
constexpr Colour GREY{0.36, 0.36, 0.36};
constexpr Colour RULE{0.72, 0.72, 0.72};
constexpr Colour HEAD_FILL{0.914, 0.929, 0.949};
constexpr Colour FAILED_INK{0.70, 0.15, 0.12};
constexpr Colour FAILED_FILL{0.992, 0.925, 0.918};
// The held colours serve both INTERRUPTED and NOT_REACHED.
constexpr Colour HELD_INK{0.54, 0.35, 0.0};
constexpr Colour HELD_FILL{1.0, 0.965, 0.898};

void SetColour(cairo_t* cr, const Colour& colour) { cairo_set_source_rgb(cr, colour.r, colour.g, colour.b); }

// A laid-out text at its place in a block.
struct Piece {
  // Borrowed: PdfWriter::layouts_ owns the layout, so pieces and blocks can be copied without any
  // reference counting.
  PangoLayout* layout = nullptr;
  // x is measured from the page's left edge, but y from the block's top, because a block moves
  // down the pages and never sideways.
  double x = 0;
  double y = 0;
  Colour colour = INK;
};

// A line drawn in a block (coordinates from the block's top).
struct Stroke {
  double x0, y0, x1, y1;
  Colour colour;
  double width;
};

// What flows down the pages: the head's lines, the summary, each device's row, the signatures.
struct Block {
  // The look steers both passes: a TABLE_ROW makes Paginate put the table's header on the page,
  // and anything but PLAIN gets its frame from DrawRowFrame instead of from strokes.
  enum Look { PLAIN, TABLE_HEAD, TABLE_ROW } look = PLAIN;
  std::vector<Piece> pieces;
  std::vector<Stroke> strokes;  // PLAIN: drawn where the block is placed whole
  double height = 0;
  double gap_before = 0;  // dropped at the top of a page
  ReportResult result = ReportResult::DONE;  // TABLE_ROW
};

// A stretch [from, to) of a block placed at `y` of a page.
struct Placed {
  // Points into the vector handed to Paginate, which must neither grow nor go away until the pages
  // are drawn.
  const Block* block;
  // Offsets from the block's top. A block 100 high that is cut at 60 is placed as 0 to 60 on one
  // page and 60 to 100 on the next.
  double from, to;
  double y;
};

struct LineSpan {
  double top, bottom;
};

// Lays out, paginates and draws one report. Write builds blocks of measured text, Paginate assigns
// stretches of them to pages, and DrawPage paints those. An object is good for one Write, since
// that call fills the column edges and the cairo and pango members without resetting them. The
// report and the words are held by reference and have to outlive the writer.
class PdfWriter {
 public:
  PdfWriter(const Report& report, const ReportWords& words)
      : report_(report), words_(words), hash_(ReportRowsSha256(report)) {}
  // The members start as null and are tested here, so a writer that never ran Write can be
  // destroyed as well.
  ~PdfWriter() {
    for (PangoLayout* layout : layouts_) g_object_unref(layout);
    for (PangoFontDescription* font : {regular_, strong_, small_, title_, figure_}) {
      if (font != nullptr) pango_font_description_free(font);
    }
    if (context_ != nullptr) g_object_unref(context_);
    if (cr_ != nullptr) cairo_destroy(cr_);
    if (surface_ != nullptr) cairo_surface_destroy(surface_);
  }
  // A copy would hold the same raw pointers and release them a second time.
  PdfWriter(const PdfWriter&) = delete;
  PdfWriter& operator=(const PdfWriter&) = delete;

  bool Write(std::string* pdf, PdfProblem* problem);

 private:
  // Cairo hands over the file in chunks, in order. The closure is the string given to Write, and
  // the length is passed on because PDF data can contain zero bytes.
  static cairo_status_t Append(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
  }

  PangoFontDescription* Font(double size, bool bold) {
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, REPORT_FONT_FAMILY);
    // Pango counts in 1/1024 of a point: 7.5 becomes 7680.
    pango_font_description_set_size(font, static_cast<gint>(size * PANGO_SCALE));
    pango_font_description_set_weight(font, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    return font;
  }

  // A text wrapped to `width` (between words where it can, inside a word where it must), with the
  // given attributes (or none). Set as text: nothing in it is read as markup.
  PangoLayout* Text(const std::string& text, const PangoFontDescription* font, double width,
                    PangoAlignment alignment = PANGO_ALIGN_LEFT, PangoAttrList* attributes = nullptr) {
    PangoLayout* layout = pango_layout_new(context_);
    // Registered at once, so the destructor releases it whatever block it ends up in. Layouts made
    // while drawing are kept the same way until the writer goes.
    layouts_.push_back(layout);
    pango_layout_set_font_description(layout, font);
    pango_layout_set_width(layout, static_cast<int>(width * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_alignment(layout, alignment);
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
    // A word broken at a column's edge gets no hyphen: the hyphen would read as part of it.
    PangoAttrList* list = attributes != nullptr ? pango_attr_list_ref(attributes) : pango_attr_list_new();
    // A fresh attribute covers the whole text. With a list from the caller, this insertion goes
    // into that very list, as only a reference was taken; such a list should therefore serve one
    // text.
    pango_attr_list_insert(list, pango_attr_insert_hyphens_new(FALSE));
    pango_layout_set_attributes(layout, list);
    // The layout holds its own reference by now.
    pango_attr_list_unref(list);
    return layout;
  }

  // A cell's lines, its strong lines in bold.
  PangoLayout* CellText(const ReportCell& cell, double width) {
    // Joins the lines into one text and remembers where the strong ones lie. Pango wants byte
    // offsets, so size() is right for multi-byte characters too. A plain "ab" followed by a strong
    // "cd" gives a bold range from 3 to 5.
    std::string text;
    PangoAttrList* attributes = pango_attr_list_new();
    for (const CellLine& line : cell) {
      // The line break has to go in before the start index is taken, or the bold range would begin
      // on it. Empty lines at the start of a cell add no break.
      if (!text.empty()) text += '\n';
      if (line.strong) {
        PangoAttribute* bold = pango_attr_weight_new(PANGO_WEIGHT_BOLD);
        bold->start_index = static_cast<guint>(text.size());
        bold->end_index = static_cast<guint>(text.size() + line.text.size());
        pango_attr_list_insert(attributes, bold);
      }
      text += line.text;
    }
    PangoLayout* layout = Text(text, regular_, width, PANGO_ALIGN_LEFT, attributes);
    // Drops this function's own reference; the layout keeps the list alive.
    pango_attr_list_unref(attributes);
    return layout;
  }

  // The logical height, which includes the font's line spacing and not just the ink, converted
  // from Pango units to points.
  static double Height(PangoLayout* layout) {
    int width = 0;
    int height = 0;
    pango_layout_get_size(layout, &width, &height);
    return static_cast<double>(height) / PANGO_SCALE;
  }

  Block TitleBlock();
  std::vector<Block> FactBlocks();
  Block SummaryBlock();
  Block TableHead();
  Block TableRow(const ReportTableRow& row);
  Block SignatureBlock();

  void Paginate(const std::vector<Block>& blocks);
  static std::vector<LineSpan> Lines(const Block& block);
  static double BestCut(const Block& block, double from, double limit);

  void DrawPage(std::size_t page);
  void DrawBlock(const Placed& placed);
  void DrawPieces(const Block& block, double from, double to, double y);
  void DrawRowFrame(const Block& block, double y, double height);

  const Report& report_;
  const ReportWords& words_;
  // Computed once, so that the facts, the signatures and the foot of every page agree.
  const std::string hash_;
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  PangoContext* context_ = nullptr;
  PangoFontDescription* regular_ = nullptr;
  PangoFontDescription* strong_ = nullptr;
  PangoFontDescription* small_ = nullptr;
  PangoFontDescription* title_ = nullptr;
  PangoFontDescription* figure_ = nullptr;
  // Owns every layout made by Text; the pieces only point to them.
  std::vector<PangoLayout*> layouts_;
  std::vector<double> column_x_;  // left edge of each column, then the table's right edge

  Block head_;                            // the table's header, on every page the table is on
  std::vector<std::vector<Placed>> pages_;
  std::vector<double> head_at_;           // per page: where the table's header is, or -1
};

Block PdfWriter::TitleBlock() {
  Block block;
  PangoLayout* title = Text(ReportTitle(report_, words_), title_, BODY_WIDTH);
  block.pieces.push_back(Piece{title, MARGIN_X, 0, INK});
  // The 4 points are part of the block, so they stay below the title in addition to the gap the
  // first fact asks for.
  block.height = Height(title) + 4;
  return block;
}

// Two facts a line: label and value, label and value.
std::vector<Block> PdfWriter::FactBlocks() {
  // Each line of facts is a block of its own, so a page can end between two lines.
  const std::vector<std::pair<std::string, std::string>> facts = ReportFacts(report_, words_);
  constexpr double LABEL = 64;
  // Half the body is 384.945 points; less the label and 12 points between the halves, a value
  // wraps at 308.945.
  const double value_width = BODY_WIDTH / 2 - LABEL - 12;
  std::vector<Block> blocks;
  for (std::size_t i = 0; i < facts.size(); i += 2) {
    Block block;
    block.gap_before = i == 0 ? 4 : 1;
    // With an odd number of facts the last line holds one: five facts make three blocks.
    for (std::size_t j = i; j < std::min(i + 2, facts.size()); ++j) {
      const double x = MARGIN_X + (j - i) * (BODY_WIDTH / 2);
      PangoLayout* label = Text(facts[j].first, small_, LABEL - 4);
      PangoLayout* value = Text(facts[j].second.empty() ? words_.nothing : facts[j].second, regular_, value_width);
      block.pieces.push_back(Piece{label, x, 0.5, GREY});
      block.pieces.push_back(Piece{value, x + LABEL, 0, INK});
      // The tallest text decides, so a value that wraps pushes the next line of facts down.
      block.height = std::max({block.height, Height(label), Height(value)});
    }
    blocks.push_back(block);
  }
  PangoLayout* hash = Text(words_.rows_hash + "  " + hash_, small_, BODY_WIDTH);
  Block hash_line;
  hash_line.gap_before = 3;
  hash_line.pieces.push_back(Piece{hash, MARGIN_X, 0, GREY});
  hash_line.height = Height(hash);
  blocks.push_back(hash_line);
  return blocks;
}

// The figures in boxes, failures and the rest that need looking at in colour when there are any.
Block PdfWriter::SummaryBlock() {
  Block block;
  block.gap_before = 10;
  PangoLayout* heading = Text(words_.summary, strong_, BODY_WIDTH);
  block.pieces.push_back(Piece{heading, MARGIN_X, 0, INK});
  const double top = Height(heading) + 4;
  constexpr double BOX_WIDTH = 92;
  constexpr double BOX_GAP = 8;
  double box_height = 0;
  const std::vector<ReportFigure> figures = ReportFigures(Summarize(report_), words_);
  // The texts are laid out and measured first and placed in a second loop, because all the boxes
  // share the height of the tallest, which is not known until the last label has been wrapped.
  std::vector<std::pair<PangoLayout*, PangoLayout*>> texts;
  for (const ReportFigure& figure : figures) {
    PangoLayout* number = Text(std::to_string(figure.count), figure_, BOX_WIDTH - 8, PANGO_ALIGN_CENTER);
    PangoLayout* label = Text(figure.label, small_, BOX_WIDTH - 8, PANGO_ALIGN_CENTER);
    texts.emplace_back(number, label);
    // Of the 8 points, 3 go above the number and 5 remain below the label.
    box_height = std::max(box_height, Height(number) + Height(label) + 8);
  }
  for (std::size_t i = 0; i < figures.size(); ++i) {
    // Boxes start 100 points apart: the first at 36, the second at 136.
    const double x = MARGIN_X + i * (BOX_WIDTH + BOX_GAP);
    const bool marked = figures[i].marked();
    // The result is read only for a marked figure, so marked() has to imply that there is one.
    const Colour colour = !marked ? INK : *figures[i].result == ReportResult::FAILED ? FAILED_INK : HELD_INK;
    block.pieces.push_back(Piece{texts[i].first, x + 4, top + 3, colour});
    block.pieces.push_back(Piece{texts[i].second, x + 4, top + 3 + Height(texts[i].first), colour});
    const Colour frame = marked ? colour : RULE;
    const double width = marked ? 1.2 : 0.6;
    block.strokes.push_back(Stroke{x, top, x + BOX_WIDTH, top, frame, width});
    block.strokes.push_back(Stroke{x, top + box_height, x + BOX_WIDTH, top + box_height, frame, width});
    block.strokes.push_back(Stroke{x, top, x, top + box_height, frame, width});
    block.strokes.push_back(Stroke{x + BOX_WIDTH, top, x + BOX_WIDTH, top + box_height, frame, width});
  }
  PangoLayout* note = Text(words_.order_note, small_, BODY_WIDTH);
  block.pieces.push_back(Piece{note, MARGIN_X, top + box_height + 5, GREY});
  // The last 8 points separate the note from the table, whose rows ask for no gap themselves.
  block.height = top + box_height + 5 + Height(note) + 8;
  return block;
}

Block PdfWriter::TableHead() {
  Block block;
  block.look = Block::TABLE_HEAD;
  for (std::size_t c = 0; c < REPORT_COLUMN_COUNT; ++c) {
    // Needs column_x_ filled in. It has one more entry than there are columns, so c + 1 is valid
    // for the last one too.
    const double width = column_x_[c + 1] - column_x_[c];
    PangoLayout* layout = Text(ColumnHead(words_, REPORT_COLUMNS[c]), strong_, width - 2 * CELL_PAD_X);
    block.pieces.push_back(Piece{layout, column_x_[c] + CELL_PAD_X, CELL_PAD_Y, INK});
    block.height = std::max(block.height, Height(layout));
  }
  // The height so far is that of the tallest text; the padding is added once for the top and once
  // for the bottom.
  block.height += 2 * CELL_PAD_Y;
  return block;
}

Block PdfWriter::TableRow(const ReportTableRow& row) {
  Block block;
  block.look = Block::TABLE_ROW;
  // Copied into the block, because the drawing code sees blocks and not devices.
  block.result = row.device->result;
  for (std::size_t c = 0; c < REPORT_COLUMN_COUNT; ++c) {
    const double width = column_x_[c + 1] - column_x_[c];
    // Wrapped to the cell's inner width: the 92-point column leaves 86 for text.
    PangoLayout* layout = CellText(row.cells[c], width - 2 * CELL_PAD_X);
    Colour colour = INK;
    if (REPORT_COLUMNS[c] == ReportColumn::RESULT && block.result == ReportResult::FAILED) colour = FAILED_INK;
    if (REPORT_COLUMNS[c] == ReportColumn::RESULT &&
        (block.result == ReportResult::INTERRUPTED || block.result == ReportResult::NOT_REACHED)) {
      colour = HELD_INK;
    }
    block.pieces.push_back(Piece{layout, column_x_[c] + CELL_PAD_X, CELL_PAD_Y, colour});
    block.height = std::max(block.height, Height(layout));
  }
  block.height += 2 * CELL_PAD_Y;
  return block;
}

// The statement, the hash it covers, and for each side a line to sign on and a line for the date,
// with room above them for a hand.
Block PdfWriter::SignatureBlock() {
  Block block;
  block.gap_before = 18;
  PangoLayout* heading = Text(words_.signatures, strong_, BODY_WIDTH);
  PangoLayout* statement = Text(words_.statement, regular_, BODY_WIDTH);
  PangoLayout* hash = Text(words_.rows_hash + "  " + hash_, regular_, BODY_WIDTH);
  double y = 0;
  for (PangoLayout* layout : {heading, statement, hash}) {
    block.pieces.push_back(Piece{layout, MARGIN_X, y, INK});
    y += Height(layout) + 3;
  }
  constexpr double HAND_ROOM = 34;
  constexpr double SIDE_GAP = 36;
  // Each side is 366.945 points wide, so the second starts at 438.945.
  const double half = (BODY_WIDTH - SIDE_GAP) / 2;
  double bottom = y;
  for (int side = 0; side < 2; ++side) {
    const double x = MARGIN_X + side * (half + SIDE_GAP);
    const double date_x = x + half * 0.66;
    // The label stops 60 points short of the end of its line, which leaves free space to sign
    // beside it as well as above it.
    PangoLayout* signer = Text(side == 0 ? words_.installer : words_.customer, regular_, date_x - x - 60);
    PangoLayout* date = Text(words_.date, regular_, half * 0.34 - 40);
    // Each label sits on its line, at its left end; the line runs on to the next label.
    const double line_y = y + HAND_ROOM + std::max(Height(signer), Height(date));
    block.pieces.push_back(Piece{signer, x, line_y - Height(signer) - 1, GREY});
    block.pieces.push_back(Piece{date, date_x + 10, line_y - Height(date) - 1, GREY});
    block.strokes.push_back(Stroke{x, line_y, date_x, line_y, INK, 0.6});
    block.strokes.push_back(Stroke{date_x + 10, line_y, x + half, line_y, INK, 0.6});
    // Both sides start from the same y. The 2 extra points keep the signing line itself inside the
    // block's height.
    bottom = std::max(bottom, line_y + 2);
  }
  block.height = bottom;
  return block;
}

// Collects the lines of all pieces, measured from the block's top. They come piece by piece and
// not sorted by height, as the cells of a row lie side by side.
std::vector<LineSpan> PdfWriter::Lines(const Block& block) {
  std::vector<LineSpan> lines;
  for (const Piece& piece : block.pieces) {
    PangoLayoutIter* iter = pango_layout_get_iter(piece.layout);
    // A layout has at least one line, even for an empty text, so the body can run before the first
    // test.
    do {
      PangoRectangle logical;
      pango_layout_iter_get_line_extents(iter, nullptr, &logical);
      lines.push_back(LineSpan{piece.y + static_cast<double>(logical.y) / PANGO_SCALE,
                               piece.y + static_cast<double>(logical.y + logical.height) / PANGO_SCALE});
    } while (pango_layout_iter_next_line(iter));
    pango_layout_iter_free(iter);
  }
  return lines;
}

// The lowest place at or above `limit` (and below `from`) where no line of the block is cut in two,
// or `from` when there is none.
double PdfWriter::BestCut(const Block& block, double from, double limit) {
  // Only the bottoms of lines are tried as cuts, and each is checked against the lines of every
  // cell. Say one cell has lines ending at 10, 20 and 30 and its neighbour lines ending at 15 and
  // 30: with a limit of 25, the cuts at 10, 15 and 20 all run through a line of the other cell, so
  // the result is from.
  const std::vector<LineSpan> lines = Lines(block);
  double best = from;
  for (const LineSpan& candidate : lines) {
    const double cut = candidate.bottom;
    // Skips cuts no lower than the best so far and those beyond the limit. SLACK absorbs rounding,
    // so a line that ends exactly at the limit still counts.
    if (cut <= best + SLACK || cut > limit + SLACK) continue;
    const bool clean = std::none_of(lines.begin(), lines.end(), [cut](const LineSpan& line) {
      return line.top < cut - SLACK && line.bottom > cut + SLACK;
    });
    if (clean) best = cut;
  }
  return best;
}

void PdfWriter::Paginate(const std::vector<Block>& blocks) {
  // pages_ and head_at_ grow together, one entry a page, and DrawPage indexes both with the same
  // number.
  pages_.assign(1, {});
  head_at_.assign(1, -1);
  const double running_head = 16;  // the title line atop the pages after the first
  // The body starts at 34 on the first page and at 50 on the others.
  auto top = [&]() { return pages_.size() == 1 ? BODY_TOP : BODY_TOP + running_head; };
  double y = top();
  auto new_page = [&]() {
    pages_.emplace_back();
    head_at_.push_back(-1);
    y = top();
  };
  for (const Block& block : blocks) {
    double from = 0;
    // The test comes last, so a block without height is still placed once.
    do {
      const bool page_empty = pages_.back().empty();
      const bool needs_head = block.look == Block::TABLE_ROW && head_at_.back() < 0;
      // Later pages start empty too, so the rest of a cut block gets no gap either.
      const double gap = page_empty ? 0 : block.gap_before;
      const double head = needs_head ? head_.height : 0;
      // The header's height is taken off before a row is tried, so a header is not left at the
      // foot of a page without a row. With y at 500 a row has 49.28 points on a page that already
      // shows the header, and less where it is still needed.
      const double room = BODY_BOTTOM - y - gap - head;
      const double left = block.height - from;
      double to = block.height;
      if (left > room + SLACK) {
        // What fits on an empty page goes there whole; only what does not is cut, between lines.
        const double full = BODY_BOTTOM - BODY_TOP - running_head - (block.look == Block::TABLE_ROW ? head_.height : 0);
        // Measured for a page after the first, as a new page never is the first: 499.28 points for
        // a plain block, less the header's height for a row.
        if (!page_empty && left <= full + SLACK) {
          new_page();
          // This goes to the loop's condition with from unchanged, so the same stretch is tried
          // again on the new page.
          continue;
        }
        // The limit is an offset in the block, hence from + room and not a position on the page.
        to = BestCut(block, from, from + room);
        if (to <= from + SLACK) {
          // The retry finds an empty page and cannot come through here again, so the loop moves on
          // even when no clean cut exists.
          if (!page_empty) {
            new_page();
            continue;
          }
          to = from + room;  // a single line taller than a page: nothing better to do
        }
      }
      y += gap;
      if (needs_head) {
        // Noted with the first row on the page; later rows see it set and reserve no room. The
        // rest of a cut row lands on a page where it is still -1, so the header is repeated above
        // it.
        head_at_.back() = y;
        y += head;
      }
      pages_.back().push_back(Placed{&block, from, to, y});
      y += to - from;
      from = to;
      // Something is left over, so this page is full. The rest goes on from the top of the next.
      if (from < block.height - SLACK) new_page();
    } while (from < block.height - SLACK);
  }
}

// Draws the lines that lie between from and to, moved so that from lands at y. With from 60 and y
// 50, a baseline at 70 in the block is drawn at 60 on the page.
void PdfWriter::DrawPieces(const Block& block, double from, double to, double y) {
  for (const Piece& piece : block.pieces) {
    SetColour(cr_, piece.colour);
    PangoLayoutIter* iter = pango_layout_get_iter(piece.layout);
    do {
      PangoRectangle logical;
      pango_layout_iter_get_line_extents(iter, nullptr, &logical);
      const double top = piece.y + static_cast<double>(logical.y) / PANGO_SCALE;
      const double bottom = top + static_cast<double>(logical.height) / PANGO_SCALE;
      // Each line on the one page it belongs to, never half on two.
      if (top >= from - SLACK && bottom <= to + SLACK) {
        // Pango gives the baseline from the top of the layout, not of the line, so it is added to
        // piece.y and not to top.
        const double baseline = piece.y + static_cast<double>(pango_layout_iter_get_baseline(iter)) / PANGO_SCALE;
        // logical.x carries the offset of centred or right-aligned text. The current point must be
        // on the baseline, as pango_cairo_show_layout_line draws from there.
        cairo_move_to(cr_, piece.x + static_cast<double>(logical.x) / PANGO_SCALE, y + baseline - from);
        pango_cairo_show_layout_line(cr_, pango_layout_iter_get_line_readonly(iter));
      }
    } while (pango_layout_iter_next_line(iter));
    pango_layout_iter_free(iter);
  }
}

// A row's background, the mark of a device to look at, and its cell borders.
void PdfWriter::DrawRowFrame(const Block& block, double y, double height) {
  const double left = column_x_.front();
  const double right = column_x_.back();
  // Fill, mark and borders are painted in this order, and the text after them, because whatever
  // comes later covers what is beneath. A row that is DONE gets borders alone.
  if (block.look == Block::TABLE_HEAD || block.result != ReportResult::DONE) {
    const bool failed = block.result == ReportResult::FAILED;
    SetColour(cr_, block.look == Block::TABLE_HEAD ? HEAD_FILL : failed ? FAILED_FILL : HELD_FILL);
    cairo_rectangle(cr_, left, y, right - left, height);
    cairo_fill(cr_);
    if (block.look == Block::TABLE_ROW) {
      SetColour(cr_, failed ? FAILED_INK : HELD_INK);
      cairo_rectangle(cr_, left, y, 2.5, height);
      cairo_fill(cr_);
    }
  }
  SetColour(cr_, RULE);
  cairo_set_line_width(cr_, 0.5);
  // Only the header draws a top edge. A row's top is the bottom edge of what stands above it, and
  // on a new page that is the header.
  if (block.look == Block::TABLE_HEAD) {
    cairo_move_to(cr_, left, y);
    cairo_line_to(cr_, right, y);
  }
  cairo_move_to(cr_, left, y + height);
  cairo_line_to(cr_, right, y + height);
  // The outer edges are in column_x_ as well, so the loop draws the sides of the table too.
  for (double x : column_x_) {
    cairo_move_to(cr_, x, y);
    cairo_line_to(cr_, x, y + height);
  }
  cairo_stroke(cr_);
}

void PdfWriter::DrawBlock(const Placed& placed) {
  const Block& block = *placed.block;
  if (block.look != Block::PLAIN) {
    // The frame takes the height of the stretch, not of the block, so a row cut in two has closed
    // borders on both pages.
    DrawRowFrame(block, placed.y, placed.to - placed.from);
  } else if (placed.from <= SLACK && placed.to >= block.height - SLACK) {
    for (const Stroke& stroke : block.strokes) {
      SetColour(cr_, stroke.colour);
      cairo_set_line_width(cr_, stroke.width);
      cairo_move_to(cr_, stroke.x0, placed.y + stroke.y0);
      cairo_line_to(cr_, stroke.x1, placed.y + stroke.y1);
      cairo_stroke(cr_);
    }
  }
  DrawPieces(block, placed.from, placed.to, placed.y);
}

void PdfWriter::DrawPage(std::size_t page) {
  if (page > 0) {
    // The page index starts at 0, so the first page, which has the full title, gets no running
    // line.
    std::string running = ReportTitle(report_, words_) + words_.continued;
    if (!report_.site.empty()) running += " · " + PrintableText(report_.site);
    PangoLayout* head = Text(running, small_, BODY_WIDTH);
    pango_layout_set_ellipsize(head, PANGO_ELLIPSIZE_END);  // repeated from page 1, where it is whole
    // In Pango a height of 0 limits the text to one line, and the rest is ellipsized. A second
    // line would run into the body, which starts 18 points below this one.
    pango_layout_set_height(head, 0);
    SetColour(cr_, GREY);
    // pango_cairo_show_layout takes the top left corner, unlike the call for a single line in
    // DrawPieces.
    cairo_move_to(cr_, MARGIN_X, BODY_TOP - 2);
    pango_cairo_show_layout(cr_, head);
  }
  // Negative on pages without table rows, such as one that holds nothing but signatures.
  if (head_at_[page] >= 0) {
    DrawRowFrame(head_, head_at_[page], head_.height);
    DrawPieces(head_, 0, head_.height, head_at_[page]);
  }
  for (const Placed& placed : pages_[page]) DrawBlock(placed);

  SetColour(cr_, RULE);
  cairo_set_line_width(cr_, 0.5);
  cairo_move_to(cr_, MARGIN_X, FOOT_Y - 4);
  cairo_line_to(cr_, PAGE_WIDTH - MARGIN_X, FOOT_Y - 4);
  cairo_stroke(cr_);
  // The hash takes three quarters of the width and the page number the last quarter, so the two
  // cannot overlap sideways.
  PangoLayout* hash = Text(words_.rows_hash + "  " + hash_, small_, BODY_WIDTH * 0.75);
  // The total is the size of pages_, so no page can be drawn before Paginate has finished.
  PangoLayout* number = Text(PageWords(words_, static_cast<int>(page + 1), static_cast<int>(pages_.size())), small_,
                             BODY_WIDTH * 0.25, PANGO_ALIGN_RIGHT);
  SetColour(cr_, GREY);
  cairo_move_to(cr_, MARGIN_X, FOOT_Y);
  pango_cairo_show_layout(cr_, hash);
  SetColour(cr_, INK);
  cairo_move_to(cr_, MARGIN_X + BODY_WIDTH * 0.75, FOOT_Y);
  pango_cairo_show_layout(cr_, number);
}

// Lays everything out, paginates, then draws. The order is fixed: fonts and column edges before
// any block, the header before Paginate, and all blocks before the first page.
bool PdfWriter::Write(std::string* pdf, PdfProblem* problem) {
  pdf->clear();
  // Cairo writes into pdf through Append from here until the surface is finished, so the string
  // must stay in place and untouched by others.
  surface_ = cairo_pdf_surface_create_for_stream(&PdfWriter::Append, pdf, PAGE_WIDTH, PAGE_HEIGHT);
  const std::string title = ReportTitle(report_, words_);
  cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_TITLE, title.c_str());
  const std::string creator = "torvexa-id_reader " + report_.tool_version;
  cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_CREATOR, creator.c_str());
  cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_CREATE_DATE,
                                 ReportIsoTime(report_, report_.generated).c_str());
  cr_ = cairo_create(surface_);
  context_ = pango_cairo_create_context(cr_);
  // Points throughout: a 7.5 point font is 7.5 units of the page.
  pango_cairo_context_set_resolution(context_, 72);
  cairo_font_options_t* options = cairo_font_options_create();
  // Hinting would round advances to whole units, which is coarse at 72 to the inch; unrounded
  // metrics keep the measured widths true at any zoom.
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  pango_cairo_context_set_font_options(context_, options);
  // The context has taken its own copy.
  cairo_font_options_destroy(options);
  regular_ = Font(7.5, false);
  strong_ = Font(7.5, true);
  small_ = Font(6.5, false);
  title_ = Font(18, true);
  figure_ = Font(15, true);

  double x = MARGIN_X;
  for (double width : COLUMN_WIDTHS) {
    column_x_.push_back(x);
    x += width;
  }
  // The fixed widths add up to 606, so the last column starts at 642 and ends at 805.89, which
  // leaves it 163.89 points.
  column_x_.push_back(x);
  column_x_.push_back(MARGIN_X + BODY_WIDTH);

  head_ = TableHead();
  std::vector<Block> blocks;
  blocks.push_back(TitleBlock());
  for (Block& block : FactBlocks()) blocks.push_back(std::move(block));
  blocks.push_back(SummaryBlock());
  const std::vector<ReportTableRow> rows = ReportTableRows(report_, words_);
  // Room for the rows and the signatures. The blocks may still move while they are added, since
  // Paginate takes pointers to them only after the last one is in.
  blocks.reserve(blocks.size() + rows.size() + 1);
  for (const ReportTableRow& row : rows) blocks.push_back(TableRow(row));
  blocks.push_back(SignatureBlock());

  Paginate(blocks);
  for (std::size_t page = 0; page < pages_.size(); ++page) {
    DrawPage(page);
    cairo_show_page(cr_);
  }
  // Finishing makes cairo write out what it still holds, including the end of the file, so pdf is
  // incomplete before this call. The status is read afterwards to catch errors from this last step
  // too.
  cairo_surface_finish(surface_);
  const cairo_status_t status = cairo_surface_status(surface_);
  if (status != CAIRO_STATUS_SUCCESS) {
    problem->kind = PdfProblem::CAIRO;
    problem->detail = cairo_status_to_string(status);
    // A file cut short by an error is not handed to the caller.
    pdf->clear();
    return false;
  }
  return true;
}

}  // namespace

bool ReportFontInstalled() {
  FcPattern* pattern = FcPatternCreate();
  // FcFontList returns fonts that match the pattern. A best-match query would offer a substitute
  // for a missing family and so could not tell whether it is installed.
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(REPORT_FONT_FAMILY));
  // The null pointer ends the variable argument list.
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, FC_FILE, nullptr);
  FcFontSet* fonts = FcFontList(nullptr, pattern, objects);
  // An empty set counts as not installed, just like no set at all.
  const bool found = fonts != nullptr && fonts->nfont > 0;
  if (fonts != nullptr) FcFontSetDestroy(fonts);
  FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);
  return found;
}

bool RenderReportPdf(const Report& report, const ReportWords& words, std::string* pdf, PdfProblem* problem) {
  *problem = PdfProblem();
  pdf->clear();
  // Checked before anything is laid out, because Pango would quietly fall back to another font
  // instead of reporting an error.
  if (!ReportFontInstalled()) {
    problem->kind = PdfProblem::NO_CJK_FONT;
    return false;
  }
  // The writer lives for this one call, so its destructor frees the cairo and pango objects on
  // success and failure alike.
  PdfWriter writer(report, words);
  return writer.Write(pdf, problem);
}

// The font message comes from the translated words with the family and package filled in. Cairo's
// own message is passed on as it is, behind a fixed prefix, and no problem gives an empty string.
std::string PdfProblemWords(const PdfProblem& problem, const ReportWords& words) {
  switch (problem.kind) {
    case PdfProblem::NONE: return std::string();
    case PdfProblem::NO_CJK_FONT:
      return FillWords(words.no_cjk_font, {{"family", REPORT_FONT_FAMILY}, {"package", REPORT_FONT_PACKAGE}});
    case PdfProblem::CAIRO: return "Cairo: " + problem.detail;
  }
  return std::string();
}
