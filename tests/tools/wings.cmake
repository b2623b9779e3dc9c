# The tools' wings, by GoogleTest suite: ctest reads this after the tests that
# gtest_discover_tests found in tests/tools, and gives each the label of its suite's wing
# (ctest -L tap), beside the folder's label tools. A suite not named here has tools alone;
# a new suite is one more name in its wing's row.
set(zk_wing_suites
  line "DeviceEnd|DevicePort|DevicePortWin32|StreamSplitter|DescribePiece|RecordLine"
  sim "FocusDevice|AxisDevice|DeviceEnd|Faults|FocusOnSim|AxisOnSim|SimOnLine|FaultsAgainstTheAcknowledgementWait"
  tap "Recorder|Relay|Replay|ZkdevTap|ZkdevReplay"
  host "CallReportJson|ComposedNumber|Dump|EnglishFor|CallCatalogue"
  field "OpenReason|NaturalOrder|PortList|ZkctlPorts|ZkctlProbe|CheckRules|CheckOnFakeDevices|ZkctlCheck|ZkctlCheckOnTrace|ZkctlCheckOutput"
  check "CheckRules|CheckOnFakeDevices|ZkctlCheck|ZkctlCheckOnTrace|ZkctlCheckOutput"
  zkctl "Zkctl|ZkctlPorts|ZkctlProbe|ZkctlCheck|ZkctlCheckOnTrace|ZkctlCheckOutput|Examples"
  zkdev "Zkdev|ZkdevTap|ZkdevReplay")

# Every list of discovered tests in this folder (gtest_discover_tests names them <target>_TESTS).
get_cmake_property(zk_variables VARIABLES)
foreach(zk_list IN LISTS zk_variables)
  if(NOT zk_list MATCHES "_TESTS$")
    continue()
  endif()
  foreach(zk_test IN LISTS ${zk_list})
    # ThroughTap.FocusOnSim.X, Calls/FocusOnSim.Y/2: the suite is the part before the test's name.
    set(zk_labels "")
    if(zk_test MATCHES "^ThroughTap[.]")
      list(APPEND zk_labels tap)
    endif()
    string(REGEX REPLACE "^ThroughTap[.]" "" zk_suite "${zk_test}")
    string(REGEX REPLACE "[.].*$" "" zk_suite "${zk_suite}")
    string(REGEX REPLACE "^.*/" "" zk_suite "${zk_suite}")
    set(zk_rows ${zk_wing_suites})
    while(zk_rows)
      list(POP_FRONT zk_rows zk_wing zk_suites)
      if(zk_suite MATCHES "^(${zk_suites})$")
        list(APPEND zk_labels ${zk_wing})
      endif()
    endwhile()
    if(zk_labels)
      set_tests_properties("${zk_test}" PROPERTIES LABELS "${zk_labels}")
    endif()
  endforeach()
endforeach()
