#!/usr/bin/python3
"""Writes the settings menu's five tab layouts (data/Menus/ConfigMenu_*.xml):
one row per setting in each tab's "ScrollingList", with the widget and
action names the settings menu looks up. Run it after changing a row:
    python3 scripts/make-settings-tabs.py
"""
import os

ROW = 40  # points per row
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'data', 'Menus') + os.sep

def esc(t): return t.replace('&','&amp;').replace('<','&lt;').replace('>','&gt;').replace('"','&quot;')

class Tab:
    def __init__(s, name, comment):
        s.name, s.comment, s.rows, s.y = name, comment, [], 8
    def add(s, xml, height=ROW):
        s.rows.append((s.y, height, xml)); s.y += height
    def write(s):
        out = ['<?xml version="1.0" encoding="utf-8"?>', '<!-- %s -->' % s.comment, '<layout>',
               '  <body name="%s" class="Static">' % s.name,
               '    <position left.abs="0" right.abs="0" top.abs="0" bottom.abs="0"/>',
               '    <element name="ScrollingList" class="ScrollWindow" internalLengthPt="%d" direction="vertical">' % (s.y + 8),
               '      <position left.abs="0" right.abs="0" top.abs="0" bottom.abs="0"/>']
        for i, (y, h, xml) in enumerate(s.rows):
            out.append('      <element name="%s_row%d" class="Static">' % (s.name, i))
            out.append('        <position left.abs="0" right.abs="0" top.pt="%d" height.pt="%d"/>' % (y, h))
            out += ['        ' + l for l in xml]
            out.append('      </element>')
        out += ['    </element>', '  </body>', '</layout>', '']
        open(OUT + s.name + '.xml', 'w').write('\n'.join(out))

def text(t, left='left.pt="10"', width='width.rel="45"', name=None):
    n = ' name="%s"' % name if name else ''
    return ['<element%s class="Label" font="Menu" text="%s" align0="VCENTER" align1="LEFT">' % (n, esc(t)),
            '  <position %s %s top.abs="0" bottom.abs="0"/>' % (left, width), '</element>']

def check(label, widget, action, labelName=None):
    return text(label, name=labelName) + [
        '<element name="%s" class="CheckBox" action="%s">' % (widget, action),
        '  <proxy shader="CheckBox" color="$CheckBox"/>',
        '  <position right.pt="16" top.pt="8" width.pt="24" height.pt="24"/>', '</element>']

def slider(label, widget, valueLabel, action, lo, hi):
    return text(label, width='width.rel="35"') + [
        '<element name="%s" class="Slider" min="%g" max="%g" action="%s">' % (widget, lo, hi, action),
        '  <proxy shader="Sprite" color="$PanelLight"/>',
        '  <position left.rel="38" width.rel="42" top.pt="12" height.pt="16"/>',
        '  <element name="%sKnob" class="Static">' % widget,
        '    <proxy shader="Sprite" color="$Text"/>',
        '    <position left.abs="0" top.abs="0" bottom.abs="0" width.pt="12"/>', '  </element>', '</element>',
        '<element name="%s" class="Label" font="Menu" align0="VCENTER" align1="RIGHT">' % valueLabel,
        '  <position right.pt="10" width.rel="16" top.abs="0" bottom.abs="0"/>', '</element>']

def button(name, action, caption, pos, argument=None):
    arg = ' argument="%s"' % argument if argument is not None else ''
    return ['<element name="%s" class="Button" action="%s"%s>' % (name, action, arg),
            '  <proxy shader="Sprite" color="$PanelLight"/>', '  <position %s/>' % pos,
            '  <element class="Label" font="Menu" text="%s" align0="VCENTER" align1="HCENTER">' % esc(caption),
            '    <position left.abs="0" right.abs="0" top.abs="0" bottom.abs="0"/>', '  </element>', '</element>']

def stepper(label, valueLabel, dec, inc, name):
    return text(label, width='width.rel="35"') + \
        button(name + '_dec', dec, '<', 'left.rel="40" top.pt="6" width.pt="28" height.pt="28"') + [
        '<element name="%s" class="Label" font="Menu" align0="VCENTER" align1="HCENTER">' % valueLabel,
        '  <position left.rel="46" width.rel="40" top.abs="0" bottom.abs="0"/>', '</element>'] + \
        button(name + '_inc', inc, '>', 'right.pt="16" top.pt="6" width.pt="28" height.pt="28"')

# ---- General ----
g = Tab('ConfigMenu_General', "The settings menu's General tab: the menu shows its \"ScrollingList\" inside\n     \"TabContent\" of ConfigMenu.xml while the tab is chosen.")
for label, w, a in [("Loop traces", "check_swc_loop", "loop_control"),
                    ("Colour trace components", "check_component_color", "single_color_swc"),
                    ("Scale bar", "scaleBar", "scaleBar"), ("Distance fade", "distanceFade", "distanceFade"),
                    ("Tools in screenshots", "RenderToolsForScreenshot", "RenderToolsForScreenshot"),
                    ("Cut traces", "cutSWC", "cutSWC"),
                    ("Inside of meshes", "check_renderInsideOfMeshes", "renderInsideOfMeshes"),
                    ("Bounding box", "check_showBoundingBox", "showBoundingBox"),
                    ("Citation", "check_showCitation", "showCitation"), ("Labels", "check_showLabels", "showLabels"),
                    ("Watertight regions", "check_watertight", "watertightROI"),
                    ("Mesh texture shading", "check_enableTexMeshShading", "enableTexMeshShading"),
                    ("Shiny surfaces", "check_enableShinySurfaces", "shinySurfaces"),
                    ("Molecule chain colours", "check_pdbChainColoring", "pdbChainColoring"),
                    ("Molecule interaction", "check_enablePDBInteraction", "enablePDBInteraction"),
                    ("Demo mode", "demoMode", "demoMode"), ("Colour-blind mode", "check_colorBlind", "colorBlind"),
                    ("Interpolate voxels", "check_interpolateVoxels", "interpolateVoxels"),
                    ("Cut meshes", "check_cutMesh", "volaction_cutMesh")]:
    g.add(check(label, w, a))
g.add(check("Difference shader", "check_useDifferenceShader", "useDifferenceShader", "useDifferenceShaderLabel"))
g.add(slider("Trace radius", "RadiusSizeSlider", "radius_multiplier_value", "radiusMultiplier", 0, 5))
g.add(slider("Menu brightness", "menuBrightnessSlider", "menuBrightnessValue", "menuBrightness", 0, 1))
g.add(slider("Head clipping", "headClippingRadiusSlider", "headClippingRadiusValue", "headClippingRadius", 0, 3))
g.add(slider("Mesh cut offset", "CutSurfaceOffsetSlider", "surfaceCutOffset_label", "surfaceCutOffset", 0, 1))
g.add(button("button_startExhibitMode", "button_startExhibitMode", "Start exhibit mode",
             'left.pt="10" right.pt="10" top.pt="4" bottom.pt="4"'))
g.write()

# ---- Controller ----
c = Tab('ConfigMenu_Controller', "The settings menu's Controller tab (shown inside \"TabContent\").")
c.add(slider("Smoothing", "controllerSmoothingSlider", "controllerSmoothingValue", "controllerSmoothingSlider", 1, 10))
c.add(text("Wrist menu hand", width='width.rel="45"') +
      button("button_switch_hand", "switch_hand", "Switch", 'right.pt="16" top.pt="6" width.pt="80" height.pt="28"') +
      ['<element name="option_label_hand" class="Label" font="Menu" align0="VCENTER" align1="HCENTER">',
       '  <position left.rel="50" width.rel="20" top.abs="0" bottom.abs="0"/>', '</element>'])
for label, w in [("Button labels", "showButtonLabels"),
                 ("Swipe to rotate (primary)", "primarySwipeToRotate"), ("Swipe to rotate (secondary)", "secondarySwipeToRotate"),
                 ("Teleport (primary)", "primaryTeleport"), ("Teleport (secondary)", "secondaryTeleport"),
                 ("Free fly (primary)", "primaryFreeFly"), ("Free fly (secondary)", "secondaryFreeFly"),
                 ("Radial menu on touchpad (primary)", "primaryRadialMenuTouchpadMode"),
                 ("Radial menu on touchpad (secondary)", "secondaryRadialMenuTouchpadMode")]:
    c.add(check(label, "check_" + w, w))
c.write()

# ---- Rendering ----
r = Tab('ConfigMenu_Octree', "The settings menu's Rendering tab: streaming, anti-aliasing, foveation and\n     the meeting room (shown inside \"TabContent\").")
r.add(stepper("Working set", "label_workingset_size", "volaction_dec_workingset", "volaction_inc_workingset", "workingset"))
r.add(stepper("Max depth", "label_maxdepth", "volaction_dec_maxdepth", "volaction_inc_maxdepth", "maxdepth"))
r.add(['<element name="MaxDepthHint" class="Label" font="Menu" align0="VCENTER" align1="LEFT">',
       '  <position left.pt="10" right.pt="10" top.abs="0" bottom.abs="0"/>', '</element>'])
r.add(check("Sub-block boxes", "check_showSubBoundingBoxes", "showSubBoundingBoxes"))
r.add(check("Isotropic voxels", "check_forceIsotropicity", "forceIsotropicity"))
r.add(check("FXAA", "check_enable_fxaa", "enableFXAA"))
r.add(check("MSAA", "check_enable_msaa", "enableMSAA"))
r.add(check("Foveated rendering", "FoveationCheckbox", "enableFoveation"))
r.add(check("High-resolution foveation", "HighResFoveationCheckbox", "highResFoveation"))
r.add(stepper("Skybox", "label_skybox_name", "skybox_prev", "skybox_next", "skybox"))
r.add(check("Green screen", "check_enable_greenscreen", "enableGreenScreen"))
r.add(check("Keep TV and floor", "check_keepTVandFloor", "keepTVandFloor"))
r.add(check("Show room", "check_showRoom", "showRoom"))
r.add(check("Automatic room brightness", "check_manual_brightness", "autoBrightness"))
r.add(slider("Skybox brightness", "skyboxBrightnessSlider", "skyboxBrightnessValue", "skyboxBrightness", 0, 1))
r.add(slider("Room brightness", "roomBrightnessSlider", "roomBrightnessValue", "roomBrightness", 0, 1))
r.add(stepper("Table", "label_table", "table_prev", "table_next", "table"))
r.add(stepper("Chairs", "chair_label", "remove_chair", "add_chair", "chair"))
r.write()

# ---- Video ----
v = Tab('ConfigMenu_VideoCapture', "The settings menu's Video tab (shown inside \"TabContent\"). The buttons\n     of \"stereoResolution\" and \"captureResolution\" carry the value as their argument.")
v.add(stepper("Mode", "label_current_capture_mode", "vidcapture_decrease_state", "vidcapture_increase_state", "mode"))
v.add(stepper("Resolution", "label_current_resolution", "vidcapture_decrease_resolution", "vidcapture_increase_resolution", "resolution"))
v.add(stepper("Frame rate", "label_current_framerate", "vidcapture_decrease_framerate", "vidcapture_increase_framerate", "framerate"))
v.add(slider("Bit rate", "BitRateSlider", "capture_bitRate_value", "captureBitRate", 1, 100))
v.add(slider("Camera smoothing", "CameraSmoothingSlider", "camera_smoothing_value", "captureCameraSmoothing", 0, 10))
v.add(check("High data quality", "check_dataQuality", "captureDataQuality"))
v.add(check("Multisampling", "check_msaa", "useMSAA"))
v.add(text("Stereo size", width='width.rel="35"') +
      button("stereo_resolution_2048", "stereoResolution", "2048", 'left.rel="40" top.pt="6" width.rel="25" height.pt="28"', "2048") +
      button("stereo_resolution_4096", "stereoResolution", "4096", 'right.pt="16" top.pt="6" width.rel="25" height.pt="28"', "4096"))
v.add(text("Capture size", width='width.rel="35"') +
      button("capture_resolution_1080", "captureResolution", "1080", 'left.rel="40" top.pt="6" width.rel="25" height.pt="28"', "1080") +
      button("capture_resolution_2160", "captureResolution", "2160", 'right.pt="16" top.pt="6" width.rel="25" height.pt="28"', "2160"))
v.write()

# ---- Audio ----
a = Tab('ConfigMenu_Audio', "The settings menu's Audio tab (shown inside \"TabContent\"): one item per\n     device in each list container, the microphone level bars \"input1\" to \"input5\".")
def devlist(title, name):
    return ['<element class="Label" font="Menu" text="%s" align0="VCENTER" align1="LEFT">' % esc(title),
            '  <position left.pt="10" right.pt="10" top.abs="0" height.pt="30"/>', '</element>',
            '<element name="%s" class="ScrollWindow" internalLengthPt="0" direction="vertical">' % name,
            '  <proxy shader="Sprite" color="$FaintBackground"/>',
            '  <position left.pt="10" right.pt="10" top.pt="32" bottom.pt="4"/>', '</element>']
a.add(devlist("Microphone", "audio_input_list_container"), 200)
bars = ['<element name="input_level_meter" class="Static">',
        '  <position left.rel="40" width.rel="30" top.pt="4" bottom.pt="4"/>']
for k in range(1, 6):
    bars += ['  <element name="input%d" class="Static">' % k, '    <proxy shader="Sprite" color="$Accent"/>',
             '    <position left.rel="%d" width.rel="16" bottom.abs="0" height.rel="5"/>' % (2 + (k - 1) * 20), '  </element>']
bars += ['</element>']
a.add(text("Microphone level", width='width.rel="35"') + bars, 60)
a.add(devlist("Speakers", "audio_output_list_container"), 200)
a.add(text("Test tone", width='width.rel="35"') +
      button("button_audioOutputTest", "button_audioOutputTest", "Play", 'right.pt="16" top.pt="6" width.pt="80" height.pt="28"'))
a.add(check("Spatial audio", "check_useSpatialAudio", "useSpatialAudio"))
a.write()
