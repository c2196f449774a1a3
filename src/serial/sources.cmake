# The message classes are generated from the schema at build time.
set(LUCERNA_SCHEMA_DIR ${CMAKE_CURRENT_BINARY_DIR}/src/serial)
add_custom_command(
  OUTPUT ${LUCERNA_SCHEMA_DIR}/circuit.pb.cc ${LUCERNA_SCHEMA_DIR}/circuit.pb.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${LUCERNA_SCHEMA_DIR}
  COMMAND protobuf::protoc --cpp_out=${LUCERNA_SCHEMA_DIR} -I ${CMAKE_CURRENT_LIST_DIR}
          ${CMAKE_CURRENT_LIST_DIR}/circuit.proto
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/circuit.proto protobuf::protoc
  COMMENT "Generating the serial schema classes"
  VERBATIM)
target_sources(lucerna_engine PRIVATE
  ${LUCERNA_SCHEMA_DIR}/circuit.pb.cc
  ${LUCERNA_SCHEMA_DIR}/circuit.pb.h
  ${CMAKE_CURRENT_LIST_DIR}/serial_io.cpp
  ${CMAKE_CURRENT_LIST_DIR}/parameter_serializer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/matrix_serialization.cpp
  ${CMAKE_CURRENT_LIST_DIR}/component_serializer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/circuit_serializer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/circuit_deserializer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/detector_deserializer.cpp
)
