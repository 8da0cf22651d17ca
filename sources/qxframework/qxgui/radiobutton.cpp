/*
 * Builds the items of a one-of-n choice from a layout template and settles which one is marked
 * after a click. Both setters end in Fill, which either moves the check marks or rebuilds all
 * children through CreateItem. On a click the items' check boxes toggle themselves first; the
 * handlers here then read the boxes back, so they depend on running after them. The children's
 * order is the shared key: position in m_children, check box argument and m_selected are the same
 * index.
 */
#include "qxframework/qxgui/radiobutton.h"

#include <memory>

#include "qxframework/qxassert.h"
#include "qxframework/qxgui/checkbox.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/label.h"

RadioButton::RadioButton(const std::string& action, const std::string& name) {
  m_action = action;
  SetNameAndActor(name, nullptr);
}

// Any index is accepted, so callers can pass a selection that has no item. The cast also gives
// null when the widget of that name is not a check box.
CheckBox* RadioButton::GetItemCheckBox(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= m_children.size()) return nullptr;
  return dynamic_cast<CheckBox*>(m_children[static_cast<size_t>(index)]->FindByName("CheckBox"));
}

template <typename ColourOf>
void RadioButton::Fill(std::pair<int, int> rowsAndColumns, int selected, const std::vector<std::string>& labels,
                       ColourOf colourOf) {
  // Both divide the item index when the grid is laid out.
  if (rowsAndColumns.first < 1 || rowsAndColumns.second < 1) {
    LOG_WITH_POSITION(LOG_ERROR, "RadioButton %s: %d rows and %d columns refused, both must be at least 1.",
                      m_name.c_str(), rowsAndColumns.first, rowsAndColumns.second);
    return;
  }
  // Stored before any item is built, because CreateItem reads the grid size and the selection from
  // the members.
  m_rows = rowsAndColumns.first;
  m_columns = rowsAndColumns.second;
  m_count = static_cast<int>(labels.size());
  m_selected = selected;
  if (m_children.size() == labels.size()) {
    for (int i = 0; i < m_count; ++i) {
      if (CheckBox* box = GetItemCheckBox(i)) box->SetChecked(i == m_selected);
    }
    return;
  }
  // The old items go first so that new item i lands at child index i, where GetItemCheckBox looks
  // for it.
  DeleteChildren();
  for (int i = 0; i < m_count; ++i) AddChild(CreateItem(labels[static_cast<size_t>(i)], colourOf(i), i));
}

void RadioButton::SetItems(std::pair<int, int> rowsAndColumns, int selected, const std::vector<std::string>& labels,
                           const glm::vec4& colour) {
  Fill(rowsAndColumns, selected, labels, [&](int) { return colour; });
}

void RadioButton::SetItemsColored(std::pair<int, int> rowsAndColumns, int selected,
                                  const std::vector<std::string>& labels, const std::vector<glm::vec4>& colours) {
  Fill(rowsAndColumns, selected, labels, [&](int i) {
    return static_cast<size_t>(i) < colours.size() ? colours[static_cast<size_t>(i)] : glm::vec4(1.0f);
  });
}

Widget* RadioButton::CreateItem(const std::string& label, const glm::vec4& colour, int index) {
  std::unique_ptr<Widget> tree(GUILoader::GetInstance().LoadDOC("CheckBoxTemplate.xml"));
  if (!tree || tree->GetChildren().empty()) return nullptr;
  // Only the first child of the template's root is kept. It is detached so that it outlives the
  // rest of the tree, which is destroyed on return.
  Widget* item = tree->RemoveChild(tree->GetChildren().front());
  if (auto* box = dynamic_cast<CheckBox*>(item->FindByName("CheckBox"))) {
    box->SetChecked(index == m_selected);
    box->GetProxy().SetColor(colour);
    box->SetAction(m_action);
    box->SetArgument(std::to_string(index));
  }
  // Before the first accepted fill the grid is 0 by 0. Such an item gets no position, which also
  // avoids dividing by zero.
  if (m_rows >= 1 && m_columns >= 1) {
    // The integer division comes before the cast, so items fill one column after the other. With 2
    // rows and 3 columns, item 3 is in column 3 / 2 = 1 and row 3 % 2 = 1: left 33.3, top 50.
    item->AddLayoutConstraint(LayoutConstraint::LEFT, LayoutConstraint::REL,
                              static_cast<float>(index / m_rows) * 100.0f / static_cast<float>(m_columns));
    item->AddLayoutConstraint(LayoutConstraint::TOP, LayoutConstraint::REL,
                              static_cast<float>(index % m_rows) * 100.0f / static_cast<float>(m_rows));
  }
  if (auto* text = dynamic_cast<Label*>(item->FindByName("CheckBoxLabel"))) text->SetText(label, text->GetConvert());
  return item;
}

void RadioButton::Select(int index) {
  if (index == m_selected) return;
  if (CheckBox* box = GetItemCheckBox(m_selected)) box->SetChecked(false);
  m_selected = index;
  if (CheckBox* box = GetItemCheckBox(m_selected)) box->SetChecked(true);
}

// With 5 items and n = 2, items 0 to 2 are shown and 3 and 4 hidden. Each call sets every item
// afresh, so n = 0 brings them all back. The selection is not moved.
void RadioButton::HideTrailingItems(int n) {
  for (int i = 0; i < m_count && static_cast<size_t>(i) < m_children.size(); ++i) {
    const bool shown = i < m_count - n;
    m_children[static_cast<size_t>(i)]->SetVisible(shown);
    m_children[static_cast<size_t>(i)]->SetEnabled(shown);
  }
}

void RadioButton::SetLabelSide(int side) {
  float x = 75.0f, y = 0.0f;
  if (side == kLabelLeft) {
    x = -75.0f;
  } else if (side == kLabelTop) {
    x = 0.0f;
    y = -60.0f;
  } else if (side == kLabelBottom) {
    x = 0.0f;
    y = 60.0f;
  }
  for (Widget* item : m_children) {
    if (Widget* text = item->FindByName("CheckBoxLabel")) {
      text->SetLayoutConstraint(LayoutConstraint::LEFT, LayoutConstraint::PT, x);
      text->SetLayoutConstraint(LayoutConstraint::TOP, LayoutConstraint::PT, y);
    }
  }
}

void RadioButton::OnPointerMove(const QX::GUIPointerMoveEvent& event) {
  const int p = event.pointer;
  // Cleared before the enabled test, so disabling the widget also ends its hover at the next move.
  m_hovered[p] = false;
  if (!m_enabled) return;
  // The items' check boxes subscribed first and have seen this move already.
  for (int i = 0; i < static_cast<int>(m_children.size()); ++i) {
    if (const CheckBox* box = GetItemCheckBox(i); box && box->IsHovered(p)) m_hovered[p] = true;
  }
}

void RadioButton::OnPointerButton(const QX::GUIPointerButtonEvent& event) {
  if (!ButtonReaches(event.pointer)) return;
  if (event.pressed) {
    m_pressed = true;
    return;
  }
  if (!m_pressed) return;
  // The check boxes have toggled on this release already: the one checked
  // other than the selected item is the new choice; clicking the selected
  // item keeps it.
  const int items = static_cast<int>(m_children.size());
  // With item 1 selected, a click on 2 leaves both checked and 2 is chosen. A click on 1 unchecks
  // it, no other box is checked, and 1 is marked again below.
  int chosen = m_selected;
  for (int i = 0; i < items; ++i) {
    CheckBox* box = GetItemCheckBox(i);
    if (!box) continue;
    if (i != m_selected && box->IsChecked()) chosen = i;
    box->SetChecked(false);
  }
  m_selected = chosen;
  if (CheckBox* box = GetItemCheckBox(m_selected)) box->SetChecked(true);
  m_pressed = false;
}
