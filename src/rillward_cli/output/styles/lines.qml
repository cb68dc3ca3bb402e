<!DOCTYPE qgis PUBLIC 'http://mrcc.com/qgis.dtd' 'SYSTEM'>
<!-- Lines drawn in their vertex order, which is the flow direction, with an arrow at the middle of
     each; coloured by against_flow: red where the source was digitised against the flow, blue
     where in flow direction, grey where undecided. Flat lines are dashed where the layer has
     flat. Farther out than 1:10,000 the red lines (the flips) keep their width and arrow (to
     1:20,000), drawn over the others, which go thin and lose theirs (an arrow of size 0). -->
<qgis version="3.22.16-Białowieża" styleCategories="Symbology">
  <renderer-v2 type="categorizedSymbol" attr="against_flow" symbollevels="0" forceraster="0" enableorderby="1">
    <categories>
      <category value="1" symbol="0" label="digitised against the flow" render="true"/>
      <category value="0" symbol="1" label="digitised in flow direction" render="true"/>
      <category value="" symbol="2" label="undecided (flat, or an end without elevation)" render="true"/>
    </categories>
    <symbols>
      <symbol type="line" name="0" alpha="1" clip_to_extent="1" force_rhr="0">
        <layer class="SimpleLine" enabled="1" locked="0" pass="0">
          <Option type="Map">
            <Option type="QString" name="line_color" value="224,16,47,255"/>
            <Option type="QString" name="line_width" value="0.7"/>
            <Option type="QString" name="line_width_unit" value="MM"/>
            <Option type="QString" name="line_style" value="solid"/>
            <Option type="QString" name="capstyle" value="round"/>
            <Option type="QString" name="joinstyle" value="round"/>
          </Option>
${red_line}
        </layer>
        <layer class="MarkerLine" enabled="1" locked="0" pass="0">
          <Option type="Map">
            <Option type="QString" name="placement" value="centralpoint"/>
            <Option type="QString" name="rotate" value="1"/>
          </Option>
          <symbol type="marker" name="@0@1" alpha="1" clip_to_extent="1" force_rhr="0">
            <layer class="SimpleMarker" enabled="1" locked="0" pass="0">
              <Option type="Map">
                <Option type="QString" name="name" value="filled_arrowhead"/>
                <Option type="QString" name="color" value="224,16,47,255"/>
                <Option type="QString" name="outline_style" value="no"/>
                <Option type="QString" name="size" value="2.8"/>
                <Option type="QString" name="size_unit" value="MM"/>
              </Option>
            ${red_arrow}
            </layer>
          </symbol>
        </layer>
      </symbol>
      <symbol type="line" name="1" alpha="1" clip_to_extent="1" force_rhr="0">
        <layer class="SimpleLine" enabled="1" locked="0" pass="0">
          <Option type="Map">
            <Option type="QString" name="line_color" value="31,95,191,255"/>
            <Option type="QString" name="line_width" value="0.45"/>
            <Option type="QString" name="line_width_unit" value="MM"/>
            <Option type="QString" name="line_style" value="solid"/>
            <Option type="QString" name="capstyle" value="round"/>
            <Option type="QString" name="joinstyle" value="round"/>
          </Option>
${other_line}
        </layer>
        <layer class="MarkerLine" enabled="1" locked="0" pass="0">
          <Option type="Map">
            <Option type="QString" name="placement" value="centralpoint"/>
            <Option type="QString" name="rotate" value="1"/>
          </Option>
          <symbol type="marker" name="@1@1" alpha="1" clip_to_extent="1" force_rhr="0">
            <layer class="SimpleMarker" enabled="1" locked="0" pass="0">
              <Option type="Map">
                <Option type="QString" name="name" value="filled_arrowhead"/>
                <Option type="QString" name="color" value="31,95,191,255"/>
                <Option type="QString" name="outline_style" value="no"/>
                <Option type="QString" name="size" value="2.8"/>
                <Option type="QString" name="size_unit" value="MM"/>
              </Option>
            ${other_arrow}
            </layer>
          </symbol>
        </layer>
      </symbol>
      <symbol type="line" name="2" alpha="1" clip_to_extent="1" force_rhr="0">
        <layer class="SimpleLine" enabled="1" locked="0" pass="0">
          <Option type="Map">
            <Option type="QString" name="line_color" value="128,128,128,255"/>
            <Option type="QString" name="line_width" value="0.45"/>
            <Option type="QString" name="line_width_unit" value="MM"/>
            <Option type="QString" name="line_style" value="solid"/>
            <Option type="QString" name="capstyle" value="round"/>
            <Option type="QString" name="joinstyle" value="round"/>
          </Option>
${other_line}
        </layer>
        <layer class="MarkerLine" enabled="1" locked="0" pass="0">
          <Option type="Map">
            <Option type="QString" name="placement" value="centralpoint"/>
            <Option type="QString" name="rotate" value="1"/>
          </Option>
          <symbol type="marker" name="@2@1" alpha="1" clip_to_extent="1" force_rhr="0">
            <layer class="SimpleMarker" enabled="1" locked="0" pass="0">
              <Option type="Map">
                <Option type="QString" name="name" value="filled_arrowhead"/>
                <Option type="QString" name="color" value="128,128,128,255"/>
                <Option type="QString" name="outline_style" value="no"/>
                <Option type="QString" name="size" value="2.8"/>
                <Option type="QString" name="size_unit" value="MM"/>
              </Option>
            ${other_arrow}
            </layer>
          </symbol>
        </layer>
      </symbol>
    </symbols>
    <orderby>
      <orderByClause asc="1" nullsFirst="1">"against_flow"</orderByClause>
    </orderby>
  </renderer-v2>
  <legend type="default-vector"/>
  <layerGeometryType>1</layerGeometryType>
</qgis>
