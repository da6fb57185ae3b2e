// DWARF constants (versions 2 to 5 and the GNU extensions gcc writes),
// under their standard names.  Only the ones the reader or its callers
// name are here; the rest of each space is read as a plain number.
#pragma once

#include <cstdint>

namespace tarvok {

// Unit types (DWARF 5 header).
inline constexpr std::uint8_t DW_UT_compile = 0x01, DW_UT_type = 0x02, DW_UT_partial = 0x03,
                              DW_UT_skeleton = 0x04, DW_UT_split_compile = 0x05, DW_UT_split_type = 0x06;

// Tags.
inline constexpr std::uint16_t DW_TAG_array_type = 0x01, DW_TAG_class_type = 0x02, DW_TAG_enumeration_type = 0x04,
                               DW_TAG_formal_parameter = 0x05, DW_TAG_label = 0x0a, DW_TAG_lexical_block = 0x0b,
                               DW_TAG_member = 0x0d, DW_TAG_pointer_type = 0x0f, DW_TAG_reference_type = 0x10,
                               DW_TAG_compile_unit = 0x11, DW_TAG_structure_type = 0x13,
                               DW_TAG_subroutine_type = 0x15, DW_TAG_typedef = 0x16, DW_TAG_union_type = 0x17,
                               DW_TAG_unspecified_parameters = 0x18, DW_TAG_variant = 0x19,
                               DW_TAG_inheritance = 0x1c, DW_TAG_inlined_subroutine = 0x1d,
                               DW_TAG_subrange_type = 0x21, DW_TAG_base_type = 0x24, DW_TAG_const_type = 0x26,
                               DW_TAG_enumerator = 0x28, DW_TAG_subprogram = 0x2e, DW_TAG_variable = 0x34,
                               DW_TAG_volatile_type = 0x35, DW_TAG_namespace = 0x39, DW_TAG_type_unit = 0x41,
                               DW_TAG_partial_unit = 0x3c, DW_TAG_rvalue_reference_type = 0x42,
                               DW_TAG_skeleton_unit = 0x4a, DW_TAG_call_site = 0x48,
                               DW_TAG_GNU_call_site = 0x4109;

// Attributes.
inline constexpr std::uint16_t DW_AT_sibling = 0x01, DW_AT_location = 0x02, DW_AT_name = 0x03,
                               DW_AT_byte_size = 0x0b, DW_AT_stmt_list = 0x10, DW_AT_low_pc = 0x11,
                               DW_AT_high_pc = 0x12, DW_AT_language = 0x13, DW_AT_comp_dir = 0x1b,
                               DW_AT_const_value = 0x1c, DW_AT_upper_bound = 0x2f, DW_AT_producer = 0x25,
                               DW_AT_abstract_origin = 0x31, DW_AT_bit_size = 0x0d, DW_AT_data_member_location = 0x38,
                               DW_AT_decl_file = 0x3a, DW_AT_decl_line = 0x3b, DW_AT_declaration = 0x3c,
                               DW_AT_encoding = 0x3e, DW_AT_external = 0x3f, DW_AT_frame_base = 0x40,
                               DW_AT_specification = 0x47, DW_AT_type = 0x49, DW_AT_ranges = 0x55,
                               DW_AT_data_bit_offset = 0x6b, DW_AT_linkage_name = 0x6e,
                               DW_AT_str_offsets_base = 0x72, DW_AT_addr_base = 0x73, DW_AT_rnglists_base = 0x74,
                               DW_AT_dwo_name = 0x76, DW_AT_loclists_base = 0x8c,
                               DW_AT_MIPS_linkage_name = 0x2007, DW_AT_GNU_dwo_name = 0x2130,
                               DW_AT_GNU_ranges_base = 0x2132, DW_AT_GNU_addr_base = 0x2133;

// Attribute forms.
inline constexpr std::uint16_t DW_FORM_addr = 0x01, DW_FORM_block2 = 0x03, DW_FORM_block4 = 0x04,
                               DW_FORM_data2 = 0x05, DW_FORM_data4 = 0x06, DW_FORM_data8 = 0x07,
                               DW_FORM_string = 0x08, DW_FORM_block = 0x09, DW_FORM_block1 = 0x0a,
                               DW_FORM_data1 = 0x0b, DW_FORM_flag = 0x0c, DW_FORM_sdata = 0x0d,
                               DW_FORM_strp = 0x0e, DW_FORM_udata = 0x0f, DW_FORM_ref_addr = 0x10,
                               DW_FORM_ref1 = 0x11, DW_FORM_ref2 = 0x12, DW_FORM_ref4 = 0x13, DW_FORM_ref8 = 0x14,
                               DW_FORM_ref_udata = 0x15, DW_FORM_indirect = 0x16, DW_FORM_sec_offset = 0x17,
                               DW_FORM_exprloc = 0x18, DW_FORM_flag_present = 0x19, DW_FORM_strx = 0x1a,
                               DW_FORM_addrx = 0x1b, DW_FORM_ref_sup4 = 0x1c, DW_FORM_strp_sup = 0x1d,
                               DW_FORM_data16 = 0x1e, DW_FORM_line_strp = 0x1f, DW_FORM_ref_sig8 = 0x20,
                               DW_FORM_implicit_const = 0x21, DW_FORM_loclistx = 0x22, DW_FORM_rnglistx = 0x23,
                               DW_FORM_ref_sup8 = 0x24, DW_FORM_strx1 = 0x25, DW_FORM_strx2 = 0x26,
                               DW_FORM_strx3 = 0x27, DW_FORM_strx4 = 0x28, DW_FORM_addrx1 = 0x29,
                               DW_FORM_addrx2 = 0x2a, DW_FORM_addrx3 = 0x2b, DW_FORM_addrx4 = 0x2c,
                               DW_FORM_GNU_addr_index = 0x1f01, DW_FORM_GNU_str_index = 0x1f02,
                               DW_FORM_GNU_ref_alt = 0x1f20, DW_FORM_GNU_strp_alt = 0x1f21;

// Location expression operations.
inline constexpr std::uint8_t DW_OP_addr = 0x03, DW_OP_deref = 0x06, DW_OP_const1u = 0x08, DW_OP_const1s = 0x09,
                              DW_OP_const2u = 0x0a, DW_OP_const2s = 0x0b, DW_OP_const4u = 0x0c,
                              DW_OP_const4s = 0x0d, DW_OP_const8u = 0x0e, DW_OP_const8s = 0x0f,
                              DW_OP_constu = 0x10, DW_OP_consts = 0x11, DW_OP_dup = 0x12, DW_OP_drop = 0x13,
                              DW_OP_over = 0x14, DW_OP_pick = 0x15, DW_OP_swap = 0x16, DW_OP_rot = 0x17,
                              DW_OP_xderef = 0x18, DW_OP_abs = 0x19, DW_OP_and = 0x1a, DW_OP_div = 0x1b,
                              DW_OP_minus = 0x1c, DW_OP_mod = 0x1d, DW_OP_mul = 0x1e, DW_OP_neg = 0x1f,
                              DW_OP_not = 0x20, DW_OP_or = 0x21, DW_OP_plus = 0x22, DW_OP_plus_uconst = 0x23,
                              DW_OP_shl = 0x24, DW_OP_shr = 0x25, DW_OP_shra = 0x26, DW_OP_xor = 0x27,
                              DW_OP_bra = 0x28, DW_OP_eq = 0x29, DW_OP_ge = 0x2a, DW_OP_gt = 0x2b,
                              DW_OP_le = 0x2c, DW_OP_lt = 0x2d, DW_OP_ne = 0x2e, DW_OP_skip = 0x2f,
                              DW_OP_lit0 = 0x30, DW_OP_lit31 = 0x4f, DW_OP_reg0 = 0x50, DW_OP_reg31 = 0x6f,
                              DW_OP_breg0 = 0x70, DW_OP_breg31 = 0x8f, DW_OP_regx = 0x90, DW_OP_fbreg = 0x91,
                              DW_OP_bregx = 0x92, DW_OP_piece = 0x93, DW_OP_deref_size = 0x94,
                              DW_OP_xderef_size = 0x95, DW_OP_nop = 0x96, DW_OP_push_object_address = 0x97,
                              DW_OP_call2 = 0x98, DW_OP_call4 = 0x99, DW_OP_call_ref = 0x9a,
                              DW_OP_form_tls_address = 0x9b, DW_OP_call_frame_cfa = 0x9c, DW_OP_bit_piece = 0x9d,
                              DW_OP_implicit_value = 0x9e, DW_OP_stack_value = 0x9f,
                              DW_OP_implicit_pointer = 0xa0, DW_OP_addrx = 0xa1, DW_OP_constx = 0xa2,
                              DW_OP_entry_value = 0xa3, DW_OP_const_type = 0xa4, DW_OP_regval_type = 0xa5,
                              DW_OP_deref_type = 0xa6, DW_OP_xderef_type = 0xa7, DW_OP_convert = 0xa8,
                              DW_OP_reinterpret = 0xa9, DW_OP_GNU_push_tls_address = 0xe0,
                              DW_OP_GNU_uninit = 0xf0, DW_OP_GNU_implicit_pointer = 0xf2,
                              DW_OP_GNU_entry_value = 0xf3, DW_OP_GNU_const_type = 0xf4,
                              DW_OP_GNU_regval_type = 0xf5, DW_OP_GNU_deref_type = 0xf6, DW_OP_GNU_convert = 0xf7,
                              DW_OP_GNU_reinterpret = 0xf9, DW_OP_GNU_parameter_ref = 0xfa,
                              DW_OP_GNU_addr_index = 0xfb, DW_OP_GNU_const_index = 0xfc,
                              DW_OP_GNU_variable_value = 0xfd;

// Line number programs.
inline constexpr std::uint8_t DW_LNS_copy = 0x01, DW_LNS_advance_pc = 0x02, DW_LNS_advance_line = 0x03,
                              DW_LNS_set_file = 0x04, DW_LNS_set_column = 0x05, DW_LNS_negate_stmt = 0x06,
                              DW_LNS_set_basic_block = 0x07, DW_LNS_const_add_pc = 0x08,
                              DW_LNS_fixed_advance_pc = 0x09, DW_LNS_set_prologue_end = 0x0a,
                              DW_LNS_set_epilogue_begin = 0x0b, DW_LNS_set_isa = 0x0c;
// These follow an escape: a zero opcode byte, then a ULEB128 length, then one of these codes and
// its operands. They therefore number a space of their own and must not be matched against a plain
// opcode byte, since 0x01 is DW_LNS_copy there and DW_LNE_end_sequence here, and 0x02 is
// DW_LNS_advance_pc there and DW_LNE_set_address here. The length counts the code byte as well as
// the operands, so with 4-byte addresses the bytes 00 05 02 open a DW_LNE_set_address whose
// remaining four bytes are the address. That length also lets a reader step over a code that it
// does not know.
inline constexpr std::uint8_t DW_LNE_end_sequence = 0x01, DW_LNE_set_address = 0x02, DW_LNE_define_file = 0x03,
                              DW_LNE_set_discriminator = 0x04;
// A version 5 line header describes the columns of its directory and file tables with pairs of
// ULEB128 numbers, one of these codes and then a DW_FORM. The pair 0x1, 0x1f, for instance, says
// that the path is a DW_FORM_line_strp, and 0x5, 0x1e that the MD5 is a DW_FORM_data16. The form
// alone settles how many bytes a column takes, so a column with an unknown code can still be
// skipped, but one with an unknown form cannot. The type is 16 bits wide, unlike that of the
// opcodes above, because the range kept for vendors' codes starts at 0x2000 and does not fit a
// byte.
inline constexpr std::uint16_t DW_LNCT_path = 0x1, DW_LNCT_directory_index = 0x2, DW_LNCT_timestamp = 0x3,
                               DW_LNCT_size = 0x4, DW_LNCT_MD5 = 0x5;

// Range and location list entries (DWARF 5); DW_LLE_GNU_view_pair is gcc's.
inline constexpr std::uint8_t DW_RLE_end_of_list = 0x00, DW_RLE_base_addressx = 0x01, DW_RLE_startx_endx = 0x02,
                              DW_RLE_startx_length = 0x03, DW_RLE_offset_pair = 0x04, DW_RLE_base_address = 0x05,
                              DW_RLE_start_end = 0x06, DW_RLE_start_length = 0x07;
// The numbers match the DW_RLE ones only up to 0x04. DW_LLE_default_location takes 0x05, which
// pushes the later ones up by one: 0x06 is a base address here but DW_RLE_start_end in a range
// list, and 0x07 is a start and an end here but DW_RLE_start_length there. Using one set for the
// other list would read the wrong operands and lose the place of every entry after it. Entries
// that give a location, the default one included, also carry a counted expression after their
// bounds, which range entries never have; the end of list, the base addresses and the view pair
// carry none.
inline constexpr std::uint8_t DW_LLE_end_of_list = 0x00, DW_LLE_base_addressx = 0x01, DW_LLE_startx_endx = 0x02,
                              DW_LLE_startx_length = 0x03, DW_LLE_offset_pair = 0x04,
                              DW_LLE_default_location = 0x05, DW_LLE_base_address = 0x06, DW_LLE_start_end = 0x07,
                              DW_LLE_start_length = 0x08, DW_LLE_GNU_view_pair = 0x09;

// Call frame instructions; the ones with an operand in their low six bits
// are matched on their top two.
inline constexpr std::uint8_t DW_CFA_advance_loc = 0x40, DW_CFA_offset = 0x80, DW_CFA_restore = 0xc0;
// These have their top two bits clear, so CallFrameInfo::run switches on op & 0xC0 first and
// compares the whole byte with them only when that gives 0. Thus 0x0e is DW_CFA_def_cfa_offset,
// while 0x4e is DW_CFA_advance_loc with a delta of 14. A value of 0x40 or more would never be
// reached in that inner switch. A code added here also needs a case in run that consumes exactly
// its operands, even if it leaves the CFA alone, as run rejects unknown codes. The _sf forms scale
// a signed operand by the CIE's data alignment: -2 with a factor of -4 gives 8.
inline constexpr std::uint8_t DW_CFA_nop = 0x00, DW_CFA_set_loc = 0x01, DW_CFA_advance_loc1 = 0x02,
                              DW_CFA_advance_loc2 = 0x03, DW_CFA_advance_loc4 = 0x04,
                              DW_CFA_offset_extended = 0x05, DW_CFA_restore_extended = 0x06,
                              DW_CFA_undefined = 0x07, DW_CFA_same_value = 0x08, DW_CFA_register = 0x09,
                              DW_CFA_remember_state = 0x0a, DW_CFA_restore_state = 0x0b, DW_CFA_def_cfa = 0x0c,
                              DW_CFA_def_cfa_register = 0x0d, DW_CFA_def_cfa_offset = 0x0e,
                              DW_CFA_def_cfa_expression = 0x0f, DW_CFA_expression = 0x10,
                              DW_CFA_offset_extended_sf = 0x11, DW_CFA_def_cfa_sf = 0x12,
                              DW_CFA_def_cfa_offset_sf = 0x13, DW_CFA_val_offset = 0x14,
                              DW_CFA_val_offset_sf = 0x15, DW_CFA_val_expression = 0x16,
                              DW_CFA_MIPS_advance_loc8 = 0x1d, DW_CFA_GNU_window_save = 0x2d,
                              DW_CFA_GNU_args_size = 0x2e, DW_CFA_GNU_negative_offset_extended = 0x2f;

// Pointer encodings of .eh_frame: a format in the low four bits, how it
// applies in the next three, and an indirection bit.
inline constexpr std::uint8_t DW_EH_PE_absptr = 0x00, DW_EH_PE_uleb128 = 0x01, DW_EH_PE_udata2 = 0x02,
                              DW_EH_PE_udata4 = 0x03, DW_EH_PE_udata8 = 0x04, DW_EH_PE_sleb128 = 0x09,
                              DW_EH_PE_sdata2 = 0x0a, DW_EH_PE_sdata4 = 0x0b, DW_EH_PE_sdata8 = 0x0c,
                              DW_EH_PE_pcrel = 0x10, DW_EH_PE_textrel = 0x20, DW_EH_PE_datarel = 0x30,
                              DW_EH_PE_funcrel = 0x40, DW_EH_PE_aligned = 0x50, DW_EH_PE_indirect = 0x80,
                              DW_EH_PE_omit = 0xff;

}  // namespace tarvok
