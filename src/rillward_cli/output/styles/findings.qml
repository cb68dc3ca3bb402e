<!DOCTYPE qgis PUBLIC 'http://mrcc.com/qgis.dtd' 'SYSTEM'>
<!-- Findings by kind, each its own shape and a colour no node kind has; the open ones only (a
     reviewed finding leaves the map). Fixes (severity 1) at every scale, but flips only from
     1:10,000 in: farther out the lines themselves show them; the others from 1:10,000 in too.
     Markers smaller farther out, and those closer than 2 mm on the map drawn as one circle with
     their count, in their kind's colour when they are of one kind. The legend lists the kinds
     present with their open counts. -->
<qgis version="3.22.16-Białowieża" styleCategories="Symbology|Fields|Forms|AttributeTable">
  <renderer-v2 type="pointCluster" tolerance="2" toleranceUnit="MM" toleranceUnitScale="3x:0,0,0,0,0,0"
               symbollevels="0" forceraster="0" enableorderby="0">
  <renderer-v2 type="RuleRenderer" symbollevels="0" forceraster="0" enableorderby="0">
    <rules key="findings">
$rules
    </rules>
    <symbols>
$symbols
    </symbols>
  </renderer-v2>
$cluster
  </renderer-v2>
  <fieldConfiguration>
    <field name="status" configurationFlags="None">
      <editWidget type="ValueMap">
        <config>
          <Option type="Map">
            <Option type="List" name="map">
$statuses
            </Option>
          </Option>
        </config>
      </editWidget>
    </field>
    <field name="value" configurationFlags="None">
      <editWidget type="Range">
        <config>
          <Option type="Map">
            <Option type="bool" name="AllowNull" value="true"/>
            <Option type="int" name="Precision" value="2"/>
            <Option type="double" name="Step" value="0.01"/>
            <Option type="QString" name="Style" value="SpinBox"/>
          </Option>
        </config>
      </editWidget>
    </field>
    <field name="message" configurationFlags="None">
      <editWidget type="TextEdit">
        <config>
          <Option type="Map">
            <Option type="bool" name="IsMultiline" value="true"/>
            <Option type="bool" name="UseHtml" value="false"/>
          </Option>
        </config>
      </editWidget>
    </field>
    <field name="note" configurationFlags="None">
      <editWidget type="TextEdit">
        <config>
          <Option type="Map">
            <Option type="bool" name="IsMultiline" value="true"/>
            <Option type="bool" name="UseHtml" value="false"/>
          </Option>
        </config>
      </editWidget>
    </field>
  </fieldConfiguration>
  <attributetableconfig sortExpression="&quot;rank&quot;" sortOrder="0" actionWidgetStyle="dropDown">
    <columns>
      <column type="field" name="rank" width="50" hidden="0"/>
      <column type="field" name="status" width="90" hidden="0"/>
      <column type="field" name="kind" width="80" hidden="0"/>
      <column type="field" name="severity" width="60" hidden="0"/>
      <column type="field" name="message" width="700" hidden="0"/>
      <column type="field" name="note" width="250" hidden="0"/>
    </columns>
  </attributetableconfig>
  <previewExpression>"message"</previewExpression>
  <layerGeometryType>0</layerGeometryType>
</qgis>
