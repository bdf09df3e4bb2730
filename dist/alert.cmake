# The alert file the daemon reads, compiled from its readable source.
if(TARGET zelalert)
  set(ZEL_ALERT_CFG ${CMAKE_BINARY_DIR}/alert.cfg)
  add_custom_command(
    OUTPUT ${ZEL_ALERT_CFG}
    COMMAND zelalert compile ${CMAKE_SOURCE_DIR}/dist/alert.txt ${ZEL_ALERT_CFG}
    DEPENDS zelalert ${CMAKE_SOURCE_DIR}/dist/alert.txt
    COMMENT "Compiling the alert messages into alert.cfg"
    VERBATIM)
  add_custom_target(alert_cfg ALL DEPENDS ${ZEL_ALERT_CFG})
  install(FILES ${ZEL_ALERT_CFG} DESTINATION .)
endif()
