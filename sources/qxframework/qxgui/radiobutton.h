// RadioButton: a one-of-n choice laid out as a grid of items, item i in
// column i / rows and row i % rows. Each item is a copy of the layout
// "CheckBoxTemplate.xml" holding a CheckBox named "CheckBox" and a Label
// named "CheckBoxLabel". The check boxes take the clicks and send the
// GUIActions (the radio button's action, the item index as argument, the
// check box's new state as value); the radio button sends nothing itself and
// keeps exactly one of them checked.
//
// The items are the radio button's children, item i at child index i. They
// are rebuilt only when the number of labels changes.
//
// Main (GL) thread only; events arrive synchronously.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <glm/vec4.hpp>

#include "qxframework/qxgui/inputwidget.h"

class CheckBox;

class RadioButton : public InputWidget {
 public:
  // Label sides, the layout constraint kinds; any other value puts the label right.
  static constexpr int kLabelLeft = LayoutConstraint::LEFT;
  static constexpr int kLabelTop = LayoutConstraint::TOP;
  static constexpr int kLabelBottom = LayoutConstraint::BOTTOM;

  RadioButton(const std::string& action, const std::string& name);

  Widget* Clone() const override { return new RadioButton(*this); }

  // rowsAndColumns: (rows, columns), each at least 1 (else refused, logged).
  // With as many items as labels only the check marks move.
  void SetItems(std::pair<int, int> rowsAndColumns, int selected, const std::vector<std::string>& labels,
                const glm::vec4& colour);
  // As SetItems with colours[i] for item i (white where colours is short).
  void SetItemsColored(std::pair<int, int> rowsAndColumns, int selected, const std::vector<std::string>& labels,
                       const std::vector<glm::vec4>& colours);
  // A new item from the template, detached; null when the template is missing.
  Widget* CreateItem(const std::string& label, const glm::vec4& colour, int index);
  void Select(int index);
  // Hides and disables the last n items.
  void HideTrailingItems(int n);
  // Moves every item's label to that side of its check box (points).
  void SetLabelSide(int side);

  int GetSelected() const { return m_selected; }
  int GetCount() const { return m_count; }
  int GetRows() const { return m_rows; }
  int GetColumns() const { return m_columns; }
  // The check box of item index; null when there is none.
  CheckBox* GetItemCheckBox(int index) const;

 protected:
  RadioButton(const RadioButton& other) = default;

  void OnPointerMove(const QX::GUIPointerMoveEvent& event) override;
  void OnPointerButton(const QX::GUIPointerButtonEvent& event) override;

 private:
  template <typename ColourOf>
  void Fill(std::pair<int, int> rowsAndColumns, int selected, const std::vector<std::string>& labels,
            ColourOf colourOf);

  int m_rows = 0;
  int m_columns = 0;
  int m_selected = 0;
  int m_count = 0;
};
